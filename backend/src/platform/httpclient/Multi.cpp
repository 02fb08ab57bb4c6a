#include "platform/httpclient/Multi.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/console/Console.hpp"
#include "platform/httpclient/ErrorText.hpp"
#include "platform/text/Exception.hpp"
#include "platform/text/Quote.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string PeerKey(const struct curl_sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  if (addr->family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr->family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(text, std::to_string(port));
}

PoolLimits LimitsOf(const Options& o) { return PoolLimits{o.idleTimeout, o.maxIdle, o.maxIdlePerHost, o.surplusGrace}; }

}  // namespace

void LogCaught(std::string_view where) noexcept {
  try {
    platform::console::LogQueued("http client: " + std::string(where) + ": " + text::ExceptionText(std::current_exception()));
  } catch (...) {
    // Not even the line could be written.
  }
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Multi::Multi(asio::io_context& io, std::shared_ptr<ClientState> client)
    : io_(io), client_(std::move(client)), pool_(ConnPool::Make(io, LimitsOf(client_->settings.opts), &client_->idleCounts)) {
  InitCurlOnce();
  multi_ = curl_multi_init();
  if (!multi_) throw std::bad_alloc();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(Config().opts.maxIdle));
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  pool_->SetCloser([this](int fd) noexcept { return plain_.Retire(fd); });
}

void Multi::Answered(Transfer* t, std::string_view cause) noexcept {
  transfers_.Answered(t, cause);
  Drain();
}

Multi::~Multi() { End(std::nullopt); }

void Multi::End(const std::optional<std::string>& cause) noexcept {
  if (!multi_) return;
  curlTimer_.cancel();
  pool_->Stop();
  transfers_.End(cause);
  plain_.End();
  curl_multi_cleanup(multi_);  // closes the connections through OnCloseSocket
  multi_ = nullptr;
  for (auto& [fd, w] : watchers_) w->sd.release();
  watchers_.clear();
}

int Multi::OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept {
  try {
    return static_cast<Multi*>(userp)->onSocket(s, what);
  } catch (...) {
    LogCaught("socket callback");
    return -1;
  }
}

int Multi::onSocket(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    if (!pool_->Unused(s)) {
      dropWatcher(s);  // not a connection of ours (a resolver's wake-up pipe): let it go now
      return 0;
    }
    // A connection stays registered with the loop until it is closed, so that its next use costs
    // no registration; a wait still pending on it is harmless (libcurl ignores a socket it does
    // not watch), and it is not armed again.
    if (auto w = watchers_.find(s); w != watchers_.end()) w->second->want = 0;
    return 0;
  }
  auto& w = watchers_[s];
  // Once a connection is made, libcurl waits only for input. Writability stays registered with the
  // loop after the first write wait, and every acknowledgement of sent data would then wake the
  // loop for nothing: the socket is registered anew, for input only.
  if (w && !(what & CURL_POLL_OUT) && w->outRegistered && !w->writing) {
    w->sd.release();  // a pending read wait ends with operation_aborted and is ignored (new generation)
    w.reset();
  }
  if (!w) {
    try {
      w = std::make_unique<Watcher>(io_, s, nextGen_++);
    } catch (...) {
      watchers_.erase(s);
      return -1;
    }
  }
  w->want = what;
  pool_->InUse(s, (what & CURL_POLL_IN) != 0);
  arm(s, *w);
  return 0;
}

// libcurl keeps one time-out and replaces it with each call. Re-arming the Asio timer costs a
// system call, so a timer already due earlier is left to fire early and is then moved on. A
// time-out of 0 is run from a posted step, never inside the callback.
int Multi::OnTimer(CURLM*, long timeoutMs, void* userp) noexcept {
  try {
    static_cast<Multi*>(userp)->setTimeout(timeoutMs);
    return 0;
  } catch (...) {
    LogCaught("timer callback");
    return -1;
  }
}

void Multi::setTimeout(long timeoutMs) {
  if (timeoutMs < 0) {
    timeoutWanted_ = false;
    return;
  }
  if (timeoutMs == 0) {
    timeoutWanted_ = false;
    if (!timeoutPosted_) {
      timeoutPosted_ = true;
      asio::post(io_, Guarded(weak_from_this(), "timer", [](Multi& m) {
                   m.timeoutPosted_ = false;
                   m.runTimeout();
                 }));
    }
    return;
  }
  timeoutWanted_ = true;
  timeoutAt_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!curlTimerArmed_ || curlTimerAt_ > timeoutAt_) armCurlTimer(timeoutAt_);
}

void Multi::armCurlTimer(Clock::time_point at) {
  curlTimerArmed_ = true;
  curlTimerAt_ = at;
  curlTimer_.expires_at(at);
  curlTimer_.async_wait(Guarded(weak_from_this(), "timer", [](Multi& m, const boost::system::error_code& ec) {
    if (ec) return;
    m.curlTimerArmed_ = false;
    if (!m.timeoutWanted_) return;
    if (Clock::now() < m.timeoutAt_) {
      m.armCurlTimer(m.timeoutAt_);
      return;
    }
    m.timeoutWanted_ = false;
    m.runTimeout();
  }));
}

void Multi::runTimeout() noexcept {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  Drain();
}

curl_socket_t Multi::OnOpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* addr) noexcept {
  auto* t = static_cast<Transfer*>(clientp);
  auto* self = static_cast<Multi*>(t->loop);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    self->dropWatcher(fd);
    self->pool_->Opened(fd, PeerKey(addr), t->id);
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Multi::OnCloseSocket(void* clientp, curl_socket_t fd) noexcept {
  auto* self = static_cast<Multi*>(clientp);
  self->dropWatcher(fd);
  self->pool_->Closed(fd);
  return ::close(fd);
}

void Multi::dropWatcher(curl_socket_t s) noexcept {
  auto it = watchers_.find(s);
  if (it == watchers_.end()) return;
  it->second->sd.release();  // outstanding waits finish with operation_aborted; the fd stays open
  watchers_.erase(it);
}

void Multi::arm(curl_socket_t s, Watcher& w) {
  if ((w.want & CURL_POLL_IN) && !w.reading) {
    w.reading = true;
    w.sd.async_wait(asio::posix::stream_descriptor::wait_read,
                    Guarded(weak_from_this(), "wait", [s, gen = w.gen](Multi& m, const boost::system::error_code& ec) {
                      m.onReady(s, gen, CURL_CSELECT_IN, ec);
                    }));
  }
  if ((w.want & CURL_POLL_OUT) && !w.writing) {
    w.writing = true;
    w.outRegistered = true;
    w.sd.async_wait(asio::posix::stream_descriptor::wait_write,
                    Guarded(weak_from_this(), "wait", [s, gen = w.gen](Multi& m, const boost::system::error_code& ec) {
                      m.onReady(s, gen, CURL_CSELECT_OUT, ec);
                    }));
  }
}

void Multi::onReady(curl_socket_t s, uint64_t gen, int direction, const boost::system::error_code& ec) noexcept {
  auto it = watchers_.find(s);
  if (it == watchers_.end() || it->second->gen != gen) return;  // the socket was let go meanwhile
  (direction == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
  if (ec == asio::error::operation_aborted || !multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, s, ec ? CURL_CSELECT_ERR : direction, &running);
  it = watchers_.find(s);
  if (it != watchers_.end() && it->second->gen == gen) {
    try {
      arm(s, *it->second);
    } catch (...) {
      LogCaught("wait");
    }
  }
  Drain();
}

void Multi::Drain() noexcept {
  int left = 0;
  while (multi_) {
    CURLMsg* msg = curl_multi_info_read(multi_, &left);
    if (!msg) break;
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    transfers_.Finished(easy, rc);
  }
  if (multi_) {
    try {
      pool_->EnforceIfChanged();
    } catch (...) {
      LogCaught("idle pool");
    }
  }
}

}  // namespace platform::httpclient
