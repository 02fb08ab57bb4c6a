#include "platform/httpclient/Client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/httpclient/Proxy.hpp"
#include "platform/httpclient/Url.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSpareEasyHandles = 128;

std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    op.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return op;
}

std::string ErrnoText(long err) {
  char buf[256];
  const char* text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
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

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Transfer {
  // Made with its handler: assigning an any_completion_handler would wrap it in another one.
  explicit Transfer(Completion h) : handler(std::move(h)) {}
  void* impl = nullptr;  // the client's Impl, for the socket-open callback
  Request request;
  Completion handler;
  asio::any_completion_executor work;  // keeps the caller's context running until completion
  std::string op;
  Url url;              // of the current request
  std::string method;   // of the current request
  bool sendBody = false;
  int requests = 0;
  std::string referer;
  std::string proxy;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  uint64_t id = 0;
  Clock::time_point sentAt{};                       // when the current request was started
  std::unique_ptr<asio::steady_timer> setupTimer;  // https: the set-up limits, phase by phase
  // The current answer.
  int status = 0;
  bool inHead = false;
  bool headDone = false;
  std::optional<std::string> location;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

struct Client::Impl {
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

  Options opts;
  ProxyConfig proxy;
  std::optional<std::string> caFile;
  std::optional<std::string> caDir;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  asio::steady_timer curlTimer{ioc};
  bool curlTimerArmed = false;
  Clock::time_point curlTimerAt{};
  bool timeoutWanted = false;
  Clock::time_point timeoutAt{};
  bool timeoutPosted = false;
  asio::steady_timer idleTimer{ioc};
  bool idleTimerArmed = false;
  Clock::time_point idleTimerAt{};
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watcher>> watchers;
  std::unordered_map<curl_socket_t, Conn> conns;
  std::unordered_set<Transfer*> transfers;
  std::vector<CURL*> spareEasy;
  uint64_t nextGen = 1;
  uint64_t nextTransferId = 1;
  bool poolDirty = false;
  // New transfers reach this thread through the inbox: a caller appends under a lock held for no
  // more than that and, when the inbox was empty, wakes the loop through an event counter. (A post to
  // the loop would wake it while still holding the loop's own lock, which the woken thread then
  // waits for.)
  std::mutex inboxMutex;
  std::vector<std::unique_ptr<Transfer>> inbox;
  std::unique_ptr<asio::posix::stream_descriptor> inboxEvent;  // absent if no event counter was had
  std::thread thread;

  explicit Impl(Options o) : opts(std::move(o)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    proxy = ProxyConfig::FromProcessEnvironment();
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) caDir = d;
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.maxIdle));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); fd >= 0) {
      inboxEvent = std::make_unique<asio::posix::stream_descriptor>(ioc, fd);
      waitInbox();
    }
    thread = std::thread([this] { ioc.run(); });
  }

  // Called from any thread.
  void enqueue(std::unique_ptr<Transfer> t) {
    if (!inboxEvent) {
      asio::post(ioc, [this, t = std::move(t)]() mutable { begin(std::move(t)); });
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(inboxMutex);
      wake = inbox.empty();
      inbox.push_back(std::move(t));
    }
    if (wake) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(inboxEvent->native_handle(), &one, sizeof one);
    }
  }

  // The wait is renewed before the counter is read and the inbox taken, so that a transfer added
  // meanwhile wakes the loop again (every addition to the counter is a new readiness event).
  void waitInbox() {
    inboxEvent->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      waitInbox();
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(inboxEvent->native_handle(), &count, sizeof count);
      std::vector<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lock(inboxMutex);
        batch.swap(inbox);
      }
      for (auto& t : batch) begin(std::move(t));
    });
  }

  ~Impl() {
    std::promise<void> done;
    asio::post(ioc, [this, &done] {
      shutdownAll();
      done.set_value();
    });
    done.get_future().wait();
    guard.reset();
    ioc.stop();
    thread.join();
  }

  // Runs on the client's thread: ends every transfer and closes every connection.
  void shutdownAll() {
    curlTimer.cancel();
    idleTimer.cancel();
    if (inboxEvent) {
      inboxEvent->cancel();
      std::vector<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lock(inboxMutex);
        batch.swap(inbox);
      }
      for (auto& t : batch) begin(std::move(t));  // ended with the others just below
    }
    for (Transfer* t : std::vector<Transfer*>(transfers.begin(), transfers.end())) {
      curl_multi_remove_handle(multi, t->easy);
      Response r;
      r.error = t->op + " " + Quote(Redacted(t->url)) + ": http client closed";
      complete(t, std::move(r));
    }
    for (CURL* e : spareEasy) curl_easy_cleanup(e);
    spareEasy.clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, w] : watchers) w->sd.release();
    watchers.clear();
  }

  // ---- libcurl callbacks (never call back into libcurl from here) ----

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    return static_cast<Impl*>(userp)->onSocket(s, what);
  }

  int onSocket(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto c = conns.find(s);
      if (c == conns.end()) {
        dropWatcher(s);  // not a connection of ours (a resolver's wake-up pipe): let it go now
        return 0;
      }
      // A connection stays registered with the loop until it is closed, so that its next use costs
      // no registration; a wait still pending on it is harmless (libcurl ignores a socket it does
      // not watch), and it is not armed again.
      if (auto w = watchers.find(s); w != watchers.end()) w->second->want = 0;
      c->second.monitored = false;
      c->second.idleSince = Clock::now();
      poolDirty = true;
      return 0;
    }
    auto& w = watchers[s];
    // Once a connection is made, libcurl waits only for input. Writability stays registered with the
    // loop after the first write wait, and every acknowledgement of sent data would then wake the
    // loop for nothing: the socket is registered anew, for input only.
    if (w && !(what & CURL_POLL_OUT) && w->outRegistered && !w->writing) {
      w->sd.release();  // a pending read wait ends with operation_aborted and is ignored (new generation)
      w.reset();
    }
    if (!w) {
      try {
        w = std::make_unique<Watcher>(ioc, s, nextGen++);
      } catch (const std::exception&) {
        watchers.erase(s);
        return -1;
      }
    }
    w->want = what;
    if (auto c = conns.find(s); c != conns.end()) {
      c->second.monitored = true;
      if ((what & CURL_POLL_IN) && !c->second.firstRead) c->second.firstRead = Clock::now();
    }
    arm(s, *w);
    return 0;
  }

  // libcurl keeps one time-out and replaces it with each call. Re-arming the Asio timer costs a
  // system call, so a timer already due earlier is left to fire early and is then moved on.
  static int OnTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->setTimeout(timeoutMs);
    return 0;
  }

  void setTimeout(long timeoutMs) {
    if (timeoutMs < 0) {
      timeoutWanted = false;
      return;
    }
    if (timeoutMs == 0) {
      timeoutWanted = false;
      if (!timeoutPosted) {
        timeoutPosted = true;
        asio::post(ioc, [this] {
          timeoutPosted = false;
          runTimeout();
        });
      }
      return;
    }
    timeoutWanted = true;
    timeoutAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!curlTimerArmed || curlTimerAt > timeoutAt) armCurlTimer(timeoutAt);
  }

  void armCurlTimer(Clock::time_point at) {
    curlTimerArmed = true;
    curlTimerAt = at;
    curlTimer.expires_at(at);
    curlTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      curlTimerArmed = false;
      if (!timeoutWanted) return;
      if (Clock::now() < timeoutAt) {
        armCurlTimer(timeoutAt);
        return;
      }
      timeoutWanted = false;
      runTimeout();
    });
  }

  void runTimeout() {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    afterAction();
  }

  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(clientp);
    auto* self = static_cast<Impl*>(t->impl);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->dropWatcher(fd);
    Conn c;
    c.peer = PeerKey(addr);
    c.opener = t->id;
    c.monitored = true;
    self->conns[fd] = std::move(c);
    return fd;
  }

  static int OnCloseSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    self->dropWatcher(fd);
    self->conns.erase(fd);
    return ::close(fd);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      size_t sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      t->status = status;
      t->inHead = true;
      t->headDone = false;
      t->location.reset();
    } else if (line == "\r\n" || line == "\n") {
      if (t->inHead && t->status >= 200) t->headDone = true;
      t->inHead = false;
    } else if (t->inHead && StartsWithNoCase(line, "location:")) {
      if (!t->location) t->location = std::string(TrimSpace(line.substr(9)));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* userp) {
    static_cast<Transfer*>(userp)->body.append(data, size * n);
    return size * n;
  }

  // ---- the loop ----

  void dropWatcher(curl_socket_t s) {
    auto it = watchers.find(s);
    if (it == watchers.end()) return;
    it->second->sd.release();  // outstanding waits finish with operation_aborted; the fd stays open
    watchers.erase(it);
  }

  void arm(curl_socket_t s, Watcher& w) {
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, s, gen = w.gen](const boost::system::error_code& ec) {
                        onReady(s, gen, CURL_CSELECT_IN, ec);
                      });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.outRegistered = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [this, s, gen = w.gen](const boost::system::error_code& ec) {
                        onReady(s, gen, CURL_CSELECT_OUT, ec);
                      });
    }
  }

  void onReady(curl_socket_t s, uint64_t gen, int direction, const boost::system::error_code& ec) {
    auto it = watchers.find(s);
    if (it == watchers.end() || it->second->gen != gen) return;  // the socket was let go meanwhile
    (direction == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
    if (ec == asio::error::operation_aborted || !multi) return;
    int running = 0;
    curl_multi_socket_action(multi, s, ec ? CURL_CSELECT_ERR : direction, &running);
    it = watchers.find(s);
    if (it != watchers.end() && it->second->gen == gen) arm(s, *it->second);
    afterAction();
  }

  void afterAction() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      curl_multi_remove_handle(multi, easy);
      onAnswered(t, rc);
    }
    if (poolDirty) enforcePool();
  }

  // ---- idle connections ----

  // Keeps at most maxIdlePerHost idle connections per peer (the ones idle longest stay) and
  // maxIdle in all, and closes those idle for idleTimeout. A surplus connection is closed once it has
  // stayed unused for surplusGrace, so that under load a connection handed back is not closed just
  // before the next request would have taken it. A connection is closed by shutting its socket down:
  // the peer sees the close at once, and libcurl finds it dead before any reuse and releases it.
  void enforcePool() {
    poolDirty = false;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::size_t idle = 0;
    for (auto& [fd, c] : conns) {
      if (c.monitored || c.retired) continue;
      if (now - c.idleSince >= opts.idleTimeout) {
        retire(fd, c);
        continue;
      }
      next = std::min(next, c.idleSince + opts.idleTimeout);
      ++idle;
    }
    if (idle > std::min(opts.maxIdlePerHost, opts.maxIdle)) trimSurplus(now, next);
    if (next == Clock::time_point::max()) return;
    if (idleTimerArmed && idleTimerAt <= next) return;
    idleTimerArmed = true;
    idleTimerAt = next;
    idleTimer.expires_at(next);
    idleTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      idleTimerArmed = false;
      enforcePool();
    });
  }

  // More idle connections than a limit allows (the common case of a few idle ones is spared this).
  void trimSurplus(Clock::time_point now, Clock::time_point& next) {
    std::unordered_map<std::string, std::vector<std::pair<Clock::time_point, curl_socket_t>>> byPeer;
    for (auto& [fd, c] : conns) {
      if (c.monitored || c.retired) continue;
      byPeer[c.peer].emplace_back(c.idleSince, fd);
    }
    // Surplus beyond a limit: closed when past the grace, else looked at again when it is.
    auto trim = [&](std::vector<std::pair<Clock::time_point, curl_socket_t>>& list, std::size_t keep) {
      std::sort(list.begin(), list.end());
      std::vector<std::pair<Clock::time_point, curl_socket_t>> kept;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i < keep) {
          kept.push_back(list[i]);
        } else if (now - list[i].first >= opts.surplusGrace) {
          retire(list[i].second, conns[list[i].second]);
        } else {
          next = std::min(next, list[i].first + opts.surplusGrace);
          kept.push_back(list[i]);
        }
      }
      list.swap(kept);
    };
    std::vector<std::pair<Clock::time_point, curl_socket_t>> all;
    for (auto& [peer, list] : byPeer) {
      trim(list, opts.maxIdlePerHost);
      all.insert(all.end(), list.begin(), list.end());
    }
    trim(all, opts.maxIdle);
  }

  void retire(curl_socket_t fd, Conn& c) {
    c.retired = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  // ---- transfers ----

  void begin(std::unique_ptr<Transfer> owned) {
    Transfer* t = owned.release();
    t->id = nextTransferId++;
    t->impl = this;
    transfers.insert(t);
    t->op = OpName(t->request.method);
    ParsedUrl parsed = ParseUrl(t->request.url);
    if (parsed.error) {
      Response r;
      r.error = "parse " + Quote(t->request.url) + ": " + *parsed.error;
      complete(t, std::move(r));
      return;
    }
    t->url = std::move(parsed.url);
    t->method = t->request.method;
    t->sendBody = t->method == "POST";
    sendCurrent(t);
  }

  void fail(Transfer* t, std::string_view url, std::string_view cause) {
    Response r;
    r.error = t->op + " " + Quote(url) + ": " + std::string(cause);
    complete(t, std::move(r));
  }

  // Sends the transfer's current request.
  void sendCurrent(Transfer* t) {
    const Url& u = t->url;
    if (u.scheme != "http" && u.scheme != "https") {
      fail(t, Redacted(u), "unsupported protocol scheme " + Quote(u.scheme));
      return;
    }
    if (u.host.empty()) {
      fail(t, Redacted(u), "http: no Host in request URL");
      return;
    }
    ++t->requests;
    t->status = 0;
    t->inHead = t->headDone = false;
    t->location.reset();
    t->body.clear();
    t->errbuf[0] = 0;
    t->proxy = ProxyFor(proxy, u.scheme, HostName(u), PortOrDefault(u));
    if (!t->easy) {
      if (!spareEasy.empty()) {
        t->easy = spareEasy.back();
        spareEasy.pop_back();
      } else {
        t->easy = curl_easy_init();
      }
    } else {
      curl_easy_reset(t->easy);
    }
    if (t->headers) {
      curl_slist_free_all(t->headers);
      t->headers = nullptr;
    }
    // Headers libcurl would add on its own and that this client does not send.
    t->headers = curl_slist_append(t->headers, "Accept:");
    t->headers = curl_slist_append(t->headers, "Expect:");
    if (t->sendBody && !t->request.contentType.empty()) {
      t->headers = curl_slist_append(t->headers, ("Content-Type: " + t->request.contentType).c_str());
    }

    CURL* e = t->easy;
    bool https = u.scheme == "https";
    // libcurl has one limit for the whole set-up; for https it is the sum, and the two phases are
    // held to their own limits by watchSetup.
    auto connectLimit = opts.connectTimeout + (https ? opts.tlsHandshakeTimeout : std::chrono::milliseconds(0));
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_URL, u.text.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::ceil<std::chrono::seconds>(opts.idleTimeout).count()));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (https) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (caFile) curl_easy_setopt(e, CURLOPT_CAINFO, caFile->c_str());
    if (caDir) curl_easy_setopt(e, CURLOPT_CAPATH, caDir->c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (t->method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
      if (t->sendBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      }
    }
    if (!t->referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, t->referer.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    t->sentAt = Clock::now();
    CURLMcode mc = curl_multi_add_handle(multi, e);
    if (mc != CURLM_OK) {
      fail(t, Redacted(u), curl_multi_strerror(mc));
      return;
    }
    if (https) watchSetup(t, t->sentAt + std::min(opts.connectTimeout, opts.tlsHandshakeTimeout));
  }

  // For an https request: the connection (name lookup and TCP) must be made within connectTimeout
  // and the TLS handshake (with a proxy's tunnel) must end within tlsHandshakeTimeout after that.
  // Once the request is under way (a reused connection at once), nothing is limited any more.
  void watchSetup(Transfer* t, Clock::time_point at) {
    if (!t->setupTimer) t->setupTimer = std::make_unique<asio::steady_timer>(ioc);
    t->setupTimer->expires_at(at);
    t->setupTimer->async_wait([this, t, id = t->id, hop = t->requests](const boost::system::error_code& ec) {
      if (ec || !transfers.count(t) || t->id != id || t->requests != hop) return;
      curl_off_t pretransferUs = 0;
      curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
      if (pretransferUs != 0) return;
      // TCP is connected once libcurl first waits for input on a socket this request opened.
      std::optional<Clock::time_point> connectedAt;
      for (auto& [fd, c] : conns) {
        if (c.opener == id && c.firstRead && (!connectedAt || *c.firstRead < *connectedAt)) connectedAt = c.firstRead;
      }
      auto now = Clock::now();
      if (!connectedAt) {
        auto deadline = t->sentAt + opts.connectTimeout;
        if (now < deadline) return watchSetup(t, deadline);
        return abandon(t, cause(t, CURLE_OPERATION_TIMEDOUT));
      }
      auto deadline = *connectedAt + opts.tlsHandshakeTimeout;
      if (now < deadline) return watchSetup(t, deadline);
      abandon(t, "net/http: TLS handshake timeout");
    });
  }

  void abandon(Transfer* t, std::string cause) {
    curl_multi_remove_handle(multi, t->easy);
    fail(t, Redacted(t->url), cause);
    afterAction();
  }

  // A request of the transfer ended: an answer arrived (perhaps with its body cut short) or not.
  void onAnswered(Transfer* t, CURLcode rc) {
    if (!t->headDone) {
      fail(t, Redacted(t->url), cause(t, rc));
      return;
    }
    if (IsRedirect(t->status) && t->location && !t->location->empty()) {
      follow(t);
      return;
    }
    Response r;
    r.status = t->status;
    r.body = std::move(t->body);
    complete(t, std::move(r));
  }

  void follow(Transfer* t) {
    std::string location = *t->location;
    ParsedUrl next = ResolveReference(t->url, location);
    if (next.error) {
      fail(t, Redacted(t->url), "failed to parse Location header " + Quote(location) + ": " + *next.error);
      return;
    }
    if ((t->status == 301 || t->status == 302 || t->status == 303) && t->method != "GET" && t->method != "HEAD") {
      t->method = "GET";
      t->sendBody = false;
    }
    if (t->requests >= opts.maxRequests) {
      fail(t, location, "stopped after " + std::to_string(opts.maxRequests) + " redirects");
      return;
    }
    bool downgrade = t->url.scheme == "https" && next.url.scheme == "http";
    t->referer = downgrade ? std::string() : RefererForm(t->url);
    t->url = std::move(next.url);
    sendCurrent(t);
  }

  std::string cause(Transfer* t, CURLcode rc) {
    CURL* e = t->easy;
    std::string errbuf = t->errbuf;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    std::string remote;
    if (ip && *ip) {
      remote = JoinHostPort(ip, std::to_string(port));
    } else if (ParsedUrl p = ParseUrl(t->proxy); !t->proxy.empty() && !p.error) {
      remote = JoinHostPort(HostName(p.url), p.url.port.empty() ? (p.url.scheme == "https" ? "443" : "1080") : p.url.port);
    } else {
      remote = JoinHostPort(HostName(t->url), PortOrDefault(t->url));
    }
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    std::string viaProxy = t->proxy.empty() ? "" : "proxyconnect tcp: ";
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return "dial tcp: lookup " + HostName(t->url) + ": no such host";
      case CURLE_COULDNT_RESOLVE_PROXY: {
        ParsedUrl p = ParseUrl(t->proxy);
        return "proxyconnect tcp: dial tcp: lookup " + (p.error ? t->proxy : HostName(p.url)) + ": no such host";
      }
      case CURLE_COULDNT_CONNECT:
        if (osErrno != 0) return viaProxy + "dial tcp " + remote + ": connect: " + ErrnoText(osErrno);
        break;
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0) return viaProxy + "dial tcp " + remote + ": i/o timeout";
        if (t->url.scheme == "https") return "net/http: TLS handshake timeout";
        break;
      }
      case CURLE_GOT_NOTHING:
        return "EOF";
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return "tls: " + (errbuf.empty() ? std::string(curl_easy_strerror(rc)) : errbuf);
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (osErrno != 0) {
          char* lip = nullptr;
          long lport = 0;
          curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &lip);
          curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &lport);
          std::string local = (lip && *lip) ? JoinHostPort(lip, std::to_string(lport)) + "->" : "";
          const char* dir = rc == CURLE_RECV_ERROR ? "read" : "write";
          return std::string(dir) + " tcp " + local + remote + ": " + dir + ": " + ErrnoText(osErrno);
        }
        break;
      default:
        break;
    }
    return errbuf.empty() ? std::string(curl_easy_strerror(rc)) : errbuf;
  }

  // Hands the response to the caller's executor and releases the transfer.
  void complete(Transfer* t, Response r) {
    transfers.erase(t);
    if (t->easy) {
      if (spareEasy.size() < kSpareEasyHandles && multi) {
        curl_easy_reset(t->easy);
        spareEasy.push_back(t->easy);
      } else {
        curl_easy_cleanup(t->easy);
      }
    }
    if (t->headers) curl_slist_free_all(t->headers);
    auto work = std::move(t->work);
    auto handler = std::move(t->handler);
    delete t;
    // Runs on the caller's executor (never inline: this thread is not one of the caller's).
    work.execute([h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  PoolStats currentStats() const {
    PoolStats s;
    s.open = conns.size();
    for (auto& [fd, c] : conns) {
      if (!c.monitored && !c.retired) ++s.idle;
    }
    s.inFlight = transfers.size();
    return s;
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

Client& Client::Shared() {
  static Client* shared = new Client();
  return *shared;
}

void Client::start(Request request, Completion handler) {
  asio::any_completion_executor work =
      asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto t = std::make_unique<Transfer>(std::move(handler));
  t->work = std::move(work);
  t->request = std::move(request);
  impl_->enqueue(std::move(t));
}

void Client::stats(StatsCompletion handler) {
  asio::any_completion_executor work =
      asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, work, h = std::move(handler)]() mutable {
    PoolStats s = impl->currentStats();
    work.execute([h = std::move(h), s]() mutable { std::move(h)(s); });
  });
}

}  // namespace platform::httpclient
