#pragma once
// The HTTP client on one Asio loop: a service of that io_context holding, per client, the Multi that
// runs the client's requests there. Everything here runs on the loop's one thread.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <unordered_map>

#include "platform/httpclient/Multi.hpp"
#include "platform/httpclient/Transfer.hpp"

namespace platform::httpclient {

class LoopService : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  explicit LoopService(boost::asio::io_context& io);
  ~LoopService() override;

  // On the loop's thread. Takes the transfer over; its handler is called exactly once, unless the
  // io_context is destroyed first.
  void Start(const std::shared_ptr<ClientState>& client, std::unique_ptr<Transfer> transfer) noexcept;
  // On the loop's thread: the client ended; its requests complete with "http client closed".
  void Close(const ClientState* client) noexcept;

 private:
  void shutdown() override;

  boost::asio::io_context& io_;
  std::unordered_map<const ClientState*, std::shared_ptr<Multi>> multis_;
  // The entry of the client that started the last request (one client serves most loops).
  const ClientState* lastClient_ = nullptr;
  std::shared_ptr<Multi> lastMulti_;
};

}  // namespace platform::httpclient
