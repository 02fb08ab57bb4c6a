#pragma once
// One client's requests on one Asio loop: a libcurl multi handle driven by the loop's reactor
// (CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION), the loop's own plain-http path beside it,
// and the pool of the connections both open. Everything here runs on the loop's one thread: a
// request starts and completes there. LoopService (LoopService.hpp) holds one per client.
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/httpclient/Client.hpp"
#include "platform/httpclient/ConnPool.hpp"
#include "platform/httpclient/Guard.hpp"
#include "platform/httpclient/PlainHttp.hpp"
#include "platform/httpclient/Transfer.hpp"
#include "platform/httpclient/Transfers.hpp"

namespace platform::httpclient {

class LoopService;

// libcurl's (and OpenSSL's) process-wide start, once. Called where a client is made, on the thread
// that makes it: OpenSSL keeps per-thread state for the thread that starts it and frees it at exit
// only for the main thread, so a loop thread must not be the first.
void InitCurlOnce();


// What a client shares with the loops that run its requests.
struct ClientState {
  Settings settings;
  std::mutex mutex;  // guards the two below; taken when a loop first serves the client and at its end
  bool closed = false;
  std::vector<LoopService*> services;
  IdleCounts idleCounts;  // the idle connections of every loop: the pool's limits hold for the client
};

// One libcurl multi handle on the loop: a watcher per socket libcurl reports, one timer for
// libcurl's time-out, and the drain of finished transfers, handed to the transfers' lifecycle.
// Waits and timers are Guarded: a multi ended while they are pending is left alone.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(boost::asio::io_context& io, std::shared_ptr<ClientState> client);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Ends every transfer (completing it with the cause, or, without one, destroying its handler
  // uncalled) and closes every connection.
  void End(const std::optional<std::string>& cause) noexcept;
  void Start(std::unique_ptr<Transfer> t) noexcept { transfers_.Start(std::move(t)); }

  // For the transfers' lifecycle.
  CURLM* Handle() const { return multi_; }
  boost::asio::io_context& Io() const { return io_; }
  const Settings& Config() const { return client_->settings; }
  SocketHooks Hooks() { return SocketHooks{&Multi::OnOpenSocket, &Multi::OnCloseSocket, this}; }
  ConnPool& Pool() { return *pool_; }
  PlainHttp& Plain() { return plain_; }
  // The loop's own HTTP/1.1 path ended the current request of t (see Transfers::Answered).
  void Answered(Transfer* t, std::string_view cause) noexcept;
  // Hands the transfers libcurl finished over, after its action has returned (never inside it).
  void Drain() noexcept;

 private:
  struct Watcher {
    Watcher(boost::asio::io_context& io, int fd, uint64_t g) : sd(io, fd), gen(g) {}
    boost::asio::posix::stream_descriptor sd;
    uint64_t gen;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool outRegistered = false;  // the loop watches for writability too (from the first write wait on)
  };

  // libcurl's callbacks: never call back into libcurl from these, never throw.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept;
  static int OnTimer(CURLM*, long timeoutMs, void* userp) noexcept;
  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* addr) noexcept;
  static int OnCloseSocket(void* clientp, curl_socket_t fd) noexcept;

  int onSocket(curl_socket_t s, int what);
  void setTimeout(long timeoutMs);
  void armCurlTimer(std::chrono::steady_clock::time_point at);
  void runTimeout() noexcept;
  void dropWatcher(curl_socket_t s) noexcept;
  void arm(curl_socket_t s, Watcher& w);
  void onReady(curl_socket_t s, uint64_t gen, int direction, const boost::system::error_code& ec) noexcept;

  boost::asio::io_context& io_;
  std::shared_ptr<ClientState> client_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer curlTimer_{io_};
  bool curlTimerArmed_ = false;
  std::chrono::steady_clock::time_point curlTimerAt_{};
  bool timeoutWanted_ = false;
  std::chrono::steady_clock::time_point timeoutAt_{};
  bool timeoutPosted_ = false;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watcher>> watchers_;
  uint64_t nextGen_ = 1;
  std::shared_ptr<ConnPool> pool_;
  PlainHttp plain_{*this};
  Transfers transfers_{*this};  // its easy handles end before the multi handle (see End)
};

}  // namespace platform::httpclient
