#include "platform/httpclient/LoopService.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <unordered_set>

#include "platform/console/Console.hpp"
#include "platform/httpclient/ErrorText.hpp"
#include "platform/httpclient/IdlePool.hpp"
#include "platform/text/Ascii.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;

asio::io_context::id CurlService::id;

namespace {

constexpr std::size_t kSpareEasyHandles = 128;

std::string OpName(std::string_view method) {
  std::string op = text::ToLower(method);
  if (!op.empty()) op[0] = text::Upper(op[0]);
  return op;
}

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

void LogCaught(std::string_view where) {
  try {
    throw;
  } catch (const std::exception& e) {
    platform::console::Log("http client: " + std::string(where) + ": " + e.what());
  } catch (...) {
    platform::console::Log("http client: " + std::string(where) + ": unknown failure");
  }
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One libcurl multi handle on the loop: a watcher per socket libcurl reports, one timer for
// libcurl's time-out, the drain of finished transfers, and the loop's connections with their idle
// pool. Waits and timers hold a weak reference: a multi ended while they are pending is left alone.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::io_context& io, std::shared_ptr<ClientState> client) : io_(io), client_(std::move(client)) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(opts().maxIdle));
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }

  ~Multi() { End(std::nullopt); }

  // Ends every transfer (completing it with "http client closed", or, without a cause, destroying
  // its handler uncalled) and closes every connection.
  void End(std::optional<std::string> cause) noexcept {
    if (!multi_) return;
    curlTimer_.cancel();
    idleTimer_.cancel();
    std::vector<Transfer*> all;
    for (auto& [t, owned] : transfers_) all.push_back(t);
    for (Transfer* t : all) {
      curl_multi_remove_handle(multi_, t->easy);
      if (cause) {
        failSafelyWith(t, *cause);
      } else {
        release(t);
      }
    }
    for (CURL* e : spareEasy_) curl_easy_cleanup(e);
    spareEasy_.clear();
    curl_multi_cleanup(multi_);  // closes the connections through OnCloseSocket
    multi_ = nullptr;
    for (auto& [fd, w] : watchers_) w->sd.release();
    watchers_.clear();
  }

  void Start(std::unique_ptr<Transfer> owned) noexcept {
    Transfer* t = owned.get();
    try {
      transfers_.emplace(t, std::move(owned));
    } catch (...) {
      // Nothing is registered: the handler learns of the failure on the loop.
      if (!owned) return;
      Response r;
      r.error = OpName(t->request.method) + " " + Quote(t->request.url) + ": out of memory";
      postCompletion(std::move(owned), std::move(r));
      return;
    }
    try {
      t->id = nextTransferId_++;
      t->loop = this;
      t->op = OpName(t->request.method);
      ParsedUrl parsed = ParseUrl(t->request.url);
      if (parsed.error) {
        Response r;
        r.error = "parse " + Quote(t->request.url) + ": " + *parsed.error;
        complete(t, std::move(r), /*inlineOk=*/false);
        return;
      }
      t->url = std::move(parsed.url);
      t->method = t->request.method;
      t->sendBody = t->method == "POST";
      sendCurrent(t, /*inlineOk=*/false);
    } catch (...) {
      LogCaught("start");
      if (transfers_.count(t)) failSafely(t, "out of memory", false);
    }
  }

  PoolStats Stats() const {
    PoolStats s;
    s.open = conns_.size();
    for (auto& [fd, c] : conns_) {
      if (!c.monitored && !c.retired) ++s.idle;
    }
    s.inFlight = transfers_.size();
    return s;
  }

 private:
  struct Watcher {
    Watcher(asio::io_context& io, int fd, uint64_t g) : sd(io, fd), gen(g) {}
    asio::posix::stream_descriptor sd;
    uint64_t gen;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool outRegistered = false;  // the loop watches for writability too (from the first write wait on)
  };
  struct Conn {
    std::string peer;
    uint64_t opener = 0;                          // the transfer that opened it
    std::optional<Clock::time_point> firstRead;  // first wait for input: TCP is connected by then
    bool monitored = false;
    bool retired = false;
    Clock::time_point idleSince = Clock::now();
  };

  const Options& opts() const { return client_->settings.opts; }

  // ---- libcurl's callbacks: never call back into libcurl from here, never throw ----

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept {
    try {
      return static_cast<Multi*>(userp)->onSocket(s, what);
    } catch (...) {
      LogCaught("socket callback");
      return -1;
    }
  }

  int onSocket(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto c = conns_.find(s);
      if (c == conns_.end()) {
        dropWatcher(s);  // not a connection of ours (a resolver's wake-up pipe): let it go now
        return 0;
      }
      // A connection stays registered with the loop until it is closed, so that its next use costs
      // no registration; a wait still pending on it is harmless (libcurl ignores a socket it does
      // not watch), and it is not armed again.
      if (auto w = watchers_.find(s); w != watchers_.end()) w->second->want = 0;
      c->second.monitored = false;
      c->second.idleSince = Clock::now();
      poolDirty_ = true;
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
    if (auto c = conns_.find(s); c != conns_.end()) {
      c->second.monitored = true;
      if ((what & CURL_POLL_IN) && !c->second.firstRead) c->second.firstRead = Clock::now();
    }
    arm(s, *w);
    return 0;
  }

  // libcurl keeps one time-out and replaces it with each call. Re-arming the Asio timer costs a
  // system call, so a timer already due earlier is left to fire early and is then moved on. A
  // time-out of 0 is run from a posted step, never inside the callback.
  static int OnTimer(CURLM*, long timeoutMs, void* userp) noexcept {
    try {
      static_cast<Multi*>(userp)->setTimeout(timeoutMs);
      return 0;
    } catch (...) {
      LogCaught("timer callback");
      return -1;
    }
  }

  void setTimeout(long timeoutMs) {
    if (timeoutMs < 0) {
      timeoutWanted_ = false;
      return;
    }
    if (timeoutMs == 0) {
      timeoutWanted_ = false;
      if (!timeoutPosted_) {
        timeoutPosted_ = true;
        asio::post(io_, [self = weak_from_this()] {
          if (auto m = self.lock()) {
            m->timeoutPosted_ = false;
            m->runTimeout();
          }
        });
      }
      return;
    }
    timeoutWanted_ = true;
    timeoutAt_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!curlTimerArmed_ || curlTimerAt_ > timeoutAt_) armCurlTimer(timeoutAt_);
  }

  void armCurlTimer(Clock::time_point at) {
    curlTimerArmed_ = true;
    curlTimerAt_ = at;
    curlTimer_.expires_at(at);
    curlTimer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      auto m = self.lock();
      if (ec || !m) return;
      m->curlTimerArmed_ = false;
      if (!m->timeoutWanted_) return;
      if (Clock::now() < m->timeoutAt_) {
        m->armCurlTimer(m->timeoutAt_);
        return;
      }
      m->timeoutWanted_ = false;
      m->runTimeout();
    });
  }

  void runTimeout() noexcept {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain();
  }

  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* addr) noexcept {
    auto* t = static_cast<Transfer*>(clientp);
    auto* self = static_cast<Multi*>(t->loop);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      self->dropWatcher(fd);
      Conn c;
      c.peer = PeerKey(addr);
      c.opener = t->id;
      c.monitored = true;
      self->conns_[fd] = std::move(c);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int OnCloseSocket(void* clientp, curl_socket_t fd) noexcept {
    auto* self = static_cast<Multi*>(clientp);
    self->dropWatcher(fd);
    self->conns_.erase(fd);
    return ::close(fd);
  }

  // ---- the loop ----

  void dropWatcher(curl_socket_t s) noexcept {
    auto it = watchers_.find(s);
    if (it == watchers_.end()) return;
    it->second->sd.release();  // outstanding waits finish with operation_aborted; the fd stays open
    watchers_.erase(it);
  }

  void arm(curl_socket_t s, Watcher& w) {
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = weak_from_this(), s, gen = w.gen](const boost::system::error_code& ec) {
                        if (auto m = self.lock()) m->onReady(s, gen, CURL_CSELECT_IN, ec);
                      });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.outRegistered = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [self = weak_from_this(), s, gen = w.gen](const boost::system::error_code& ec) {
                        if (auto m = self.lock()) m->onReady(s, gen, CURL_CSELECT_OUT, ec);
                      });
    }
  }

  void onReady(curl_socket_t s, uint64_t gen, int direction, const boost::system::error_code& ec) noexcept {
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
    drain();
  }

  // Finished transfers, read after libcurl's action has returned (never inside it).
  void drain() noexcept {
    int left = 0;
    while (multi_) {
      CURLMsg* msg = curl_multi_info_read(multi_, &left);
      if (!msg) break;
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      curl_multi_remove_handle(multi_, easy);
      if (!t || !transfers_.count(t)) continue;
      try {
        onAnswered(t, rc);
      } catch (...) {
        LogCaught("finished transfer");
        if (transfers_.count(t)) failSafely(t, "out of memory", true);
      }
    }
    if (poolDirty_ && multi_) {
      try {
        enforcePool();
      } catch (...) {
        LogCaught("idle pool");
      }
    }
  }

  // ---- idle connections ----

  // A connection is closed by shutting its socket down: the peer sees the close at once, and
  // libcurl finds it dead before any reuse and releases it.
  void enforcePool() {
    poolDirty_ = false;
    const auto now = Clock::now();
    std::vector<IdleConn> idle;
    for (auto& [fd, c] : conns_) {
      if (!c.monitored && !c.retired) idle.push_back(IdleConn{fd, c.peer, c.idleSince});
    }
    PoolLimits limits{opts().idleTimeout, opts().maxIdle, opts().maxIdlePerHost, opts().surplusGrace};
    PoolVerdict v = DecideIdle(std::move(idle), now, limits);
    for (int fd : v.close) {
      conns_[fd].retired = true;
      ::shutdown(fd, SHUT_RDWR);
    }
    if (v.next == Clock::time_point::max()) return;
    if (idleTimerArmed_ && idleTimerAt_ <= v.next) return;
    idleTimerArmed_ = true;
    idleTimerAt_ = v.next;
    idleTimer_.expires_at(v.next);
    idleTimer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      auto m = self.lock();
      if (ec || !m || !m->multi_) return;
      m->idleTimerArmed_ = false;
      try {
        m->enforcePool();
      } catch (...) {
        LogCaught("idle pool");
      }
    });
  }

  // ---- transfers ----

  void fail(Transfer* t, std::string_view url, std::string_view cause, bool inlineOk = true) {
    Response r;
    r.error = t->op + " " + Quote(url) + ": " + std::string(cause);
    complete(t, std::move(r), inlineOk);
  }

  // Fails a transfer when even building its error text may not be possible.
  void failSafely(Transfer* t, const char* cause, bool inlineOk) noexcept { failSafelyWith(t, cause, inlineOk); }
  void failSafelyWith(Transfer* t, std::string_view cause, bool inlineOk = true) noexcept {
    try {
      fail(t, Redacted(t->url), cause, inlineOk);
    } catch (...) {
      Response r;
      r.error = std::string();
      complete(t, std::move(r), inlineOk);
    }
  }

  void sendCurrent(Transfer* t, bool inlineOk) {
    const Url& u = t->url;
    if (u.scheme != "http" && u.scheme != "https") {
      fail(t, Redacted(u), "unsupported protocol scheme " + Quote(u.scheme), inlineOk);
      return;
    }
    if (u.host.empty()) {
      fail(t, Redacted(u), "http: no Host in request URL", inlineOk);
      return;
    }
    ++t->requests;
    t->proxy = ProxyFor(client_->settings.proxy, u.scheme, HostName(u), PortOrDefault(u));
    if (!t->easy) {
      if (!spareEasy_.empty()) {
        t->easy = spareEasy_.back();
        spareEasy_.pop_back();
      } else {
        t->easy = curl_easy_init();
        if (!t->easy) throw std::bad_alloc();
      }
    } else {
      curl_easy_reset(t->easy);
    }
    t->Configure(client_->settings, SocketHooks{&Multi::OnOpenSocket, &Multi::OnCloseSocket, this}, headerLists_);
    t->sentAt = Clock::now();
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
      fail(t, Redacted(u), curl_multi_strerror(mc), inlineOk);
      return;
    }
    if (u.scheme == "https") watchSetup(t, t->sentAt + std::min(opts().connectTimeout, opts().tlsHandshakeTimeout));
  }

  // For an https request: the connection (name lookup and TCP) must be made within connectTimeout
  // and the TLS handshake (with a proxy's tunnel) must end within tlsHandshakeTimeout after that.
  // Once the request is under way (a reused connection at once), nothing is limited any more.
  void watchSetup(Transfer* t, Clock::time_point at) {
    if (!t->setupTimer) t->setupTimer = std::make_unique<asio::steady_timer>(io_);
    t->setupTimer->expires_at(at);
    t->setupTimer->async_wait([self = weak_from_this(), t, id = t->id, hop = t->requests](
                                  const boost::system::error_code& ec) {
      auto m = self.lock();
      if (ec || !m || !m->transfers_.count(t) || t->id != id || t->requests != hop) return;
      try {
        m->checkSetup(t);
      } catch (...) {
        LogCaught("set-up timer");
      }
    });
  }

  void checkSetup(Transfer* t) {
    curl_off_t pretransferUs = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
    if (pretransferUs != 0) return;
    // TCP is connected once libcurl first waits for input on a socket this request opened.
    std::optional<Clock::time_point> connectedAt;
    for (auto& [fd, c] : conns_) {
      if (c.opener == t->id && c.firstRead && (!connectedAt || *c.firstRead < *connectedAt)) connectedAt = c.firstRead;
    }
    auto now = Clock::now();
    if (!connectedAt) {
      auto deadline = t->sentAt + opts().connectTimeout;
      if (now < deadline) return watchSetup(t, deadline);
      return abandon(t, cause(t, CURLE_OPERATION_TIMEDOUT));
    }
    auto deadline = *connectedAt + opts().tlsHandshakeTimeout;
    if (now < deadline) return watchSetup(t, deadline);
    abandon(t, "net/http: TLS handshake timeout");
  }

  void abandon(Transfer* t, std::string cause) {
    curl_multi_remove_handle(multi_, t->easy);
    fail(t, Redacted(t->url), cause);
    drain();
  }

  // A request of the transfer ended: an answer arrived (perhaps with its body cut short) or not.
  void onAnswered(Transfer* t, CURLcode rc) {
    if (t->bodyTooLarge) {
      t->DropBody();
      fail(t, Redacted(t->url), BodyTooLargeCause(t->maxBody));
      return;
    }
    if (t->outOfMemory) {
      t->DropBody();
      fail(t, Redacted(t->url), "out of memory");
      return;
    }
    if (!t->headDone) {
      fail(t, Redacted(t->url), cause(t, rc));
      return;
    }
    Hop hop = NextHop(t->url, t->method, t->sendBody, t->status, t->location, t->requests, opts().maxRequests);
    if (hop.kind == Hop::Fail) {
      fail(t, hop.failUrl, hop.failCause);
      return;
    }
    if (hop.kind == Hop::Follow) {
      t->DropBody();
      t->method = std::move(hop.method);
      t->sendBody = hop.sendBody;
      t->referer = std::move(hop.referer);
      t->url = std::move(hop.next);
      sendCurrent(t, true);
      return;
    }
    Response r;
    r.status = t->status;
    r.body = std::move(t->body);
    complete(t, std::move(r), true);
  }

  std::string cause(Transfer* t, CURLcode rc) {
    CURL* e = t->easy;
    FailureFacts f;
    f.rc = rc;
    f.errbuf = t->errbuf;
    f.host = HostName(t->url);
    f.https = t->url.scheme == "https";
    f.viaProxy = !t->proxy.empty();
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    ParsedUrl p = ParseUrl(t->proxy);
    if (ip && *ip) {
      f.remote = JoinHostPort(ip, std::to_string(port));
    } else if (!t->proxy.empty() && !p.error) {
      f.remote = JoinHostPort(HostName(p.url), p.url.port.empty() ? (p.url.scheme == "https" ? "443" : "1080") : p.url.port);
    } else {
      f.remote = JoinHostPort(HostName(t->url), PortOrDefault(t->url));
    }
    f.proxyHost = p.error ? t->proxy : HostName(p.url);
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &f.osErrno);
    curl_off_t connected = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
    f.connected = connected != 0;
    char* lip = nullptr;
    long lport = 0;
    curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &lip);
    curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &lport);
    if (lip && *lip) f.local = JoinHostPort(lip, std::to_string(lport));
    return FailureCause(f);
  }

  // Takes the transfer out of the loop and gives its easy handle back for reuse.
  std::unique_ptr<Transfer> release(Transfer* t) noexcept {
    auto it = transfers_.find(t);
    std::unique_ptr<Transfer> owned = std::move(it->second);
    transfers_.erase(it);
    if (t->easy) {
      if (multi_ && spareEasy_.size() < kSpareEasyHandles) {
        curl_easy_reset(t->easy);
        try {
          spareEasy_.push_back(t->easy);
        } catch (...) {
          curl_easy_cleanup(t->easy);
        }
      } else {
        curl_easy_cleanup(t->easy);
      }
      t->easy = nullptr;
    }
    return owned;
  }

  // Hands the response to the caller. On this loop, the caller's executor runs the handler at once
  // (inlineOk) or from a posted step when the request is still being started.
  void complete(Transfer* t, Response r, bool inlineOk) noexcept {
    std::unique_ptr<Transfer> owned = release(t);
    if (!inlineOk) {
      postCompletion(std::move(owned), std::move(r));
      return;
    }
    auto work = std::move(owned->work);
    auto handler = std::move(owned->handler);
    owned.reset();
    try {
      work.execute([h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    } catch (...) {
      LogCaught("completion");
    }
  }

  void postCompletion(std::unique_ptr<Transfer> owned, Response r) noexcept {
    try {
      asio::post(io_, [owned = std::move(owned), r = std::move(r)]() mutable {
        auto work = std::move(owned->work);
        auto handler = std::move(owned->handler);
        owned.reset();
        work.execute([h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      });
    } catch (...) {
      LogCaught("completion");
    }
  }

  asio::io_context& io_;
  std::shared_ptr<ClientState> client_;
  CURLM* multi_ = nullptr;
  asio::steady_timer curlTimer_{io_};
  bool curlTimerArmed_ = false;
  Clock::time_point curlTimerAt_{};
  bool timeoutWanted_ = false;
  Clock::time_point timeoutAt_{};
  bool timeoutPosted_ = false;
  asio::steady_timer idleTimer_{io_};
  bool idleTimerArmed_ = false;
  Clock::time_point idleTimerAt_{};
  std::unordered_map<curl_socket_t, std::unique_ptr<Watcher>> watchers_;
  std::unordered_map<curl_socket_t, Conn> conns_;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> spareEasy_;
  HeaderLists headerLists_;  // referred to by the easy handles: ends after them (see End)
  uint64_t nextGen_ = 1;
  uint64_t nextTransferId_ = 1;
  bool poolDirty_ = false;
};

CurlService::CurlService(asio::io_context& io) : asio::io_context::service(io), io_(io) {}

CurlService::~CurlService() = default;

void CurlService::Start(const std::shared_ptr<ClientState>& client, std::unique_ptr<Transfer> transfer) noexcept {
  std::shared_ptr<Multi> multi;
  bool closed = false;
  try {
    auto it = multis_.find(client.get());
    if (it != multis_.end()) {
      multi = it->second;
    } else {
      std::lock_guard lock(client->mutex);
      closed = client->closed;
      if (!closed) {
        multi = std::make_shared<Multi>(io_, client);
        multis_.emplace(client.get(), multi);
        client->services.push_back(this);
      }
    }
  } catch (...) {
    LogCaught("start");
    closed = true;
  }
  if (!multi) {
    // A client that has ended (or a loop that could not take the request): the caller still gets
    // its one answer, from the loop.
    asio::post(io_, [t = std::move(transfer)]() mutable {
      Response r;
      r.error = OpName(t->request.method) + " " + Quote(t->request.url) + ": http client closed";
      auto work = std::move(t->work);
      auto handler = std::move(t->handler);
      t.reset();
      work.execute([h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    });
    return;
  }
  multi->Start(std::move(transfer));
}

PoolStats CurlService::Stats(const ClientState* client) const {
  auto it = multis_.find(client);
  return it == multis_.end() ? PoolStats{} : it->second->Stats();
}

void CurlService::Close(const ClientState* client) noexcept {
  auto it = multis_.find(client);
  if (it == multis_.end()) return;
  std::shared_ptr<Multi> multi = std::move(it->second);
  multis_.erase(it);
  multi->End("http client closed");
}

void CurlService::shutdown() {
  // The io_context ends: handlers are destroyed without being called, as Asio does with its own.
  for (auto& [client, multi] : multis_) {
    {
      std::lock_guard lock(const_cast<ClientState*>(client)->mutex);
      auto& s = const_cast<ClientState*>(client)->services;
      s.erase(std::remove(s.begin(), s.end(), this), s.end());
    }
    multi->End(std::nullopt);
  }
  multis_.clear();
}

}  // namespace platform::httpclient
