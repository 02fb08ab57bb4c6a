#pragma once
// The HTTP client on one Asio loop: a service of that io_context holding, per client, one libcurl
// multi handle driven by the loop's reactor (CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION).
// Everything here runs on the loop's one thread: a request starts and completes there.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/httpclient/Client.hpp"
#include "platform/httpclient/Transfer.hpp"

namespace platform::httpclient {

class CurlService;
class Multi;

// libcurl's (and OpenSSL's) process-wide start, once. Called where a client is made, on the thread
// that makes it: OpenSSL keeps per-thread state for the thread that starts it and frees it at exit
// only for the main thread, so a loop thread must not be the first.
void InitCurlOnce();

// What a client shares with the loops that run its requests.
struct ClientState {
  Settings settings;
  std::mutex mutex;  // guards the two below; taken when a loop first serves the client and at its end
  bool closed = false;
  std::vector<CurlService*> services;
};

class CurlService : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  explicit CurlService(boost::asio::io_context& io);
  ~CurlService() override;

  // On the loop's thread. Takes the transfer over; its handler is called exactly once, unless the
  // io_context is destroyed first.
  void Start(const std::shared_ptr<ClientState>& client, std::unique_ptr<Transfer> transfer) noexcept;
  PoolStats Stats(const ClientState* client) const;
  // On the loop's thread: the client ended; its requests complete with "http client closed".
  void Close(const ClientState* client) noexcept;

 private:
  void shutdown() override;

  boost::asio::io_context& io_;
  std::unordered_map<const ClientState*, std::shared_ptr<Multi>> multis_;
};

}  // namespace platform::httpclient
