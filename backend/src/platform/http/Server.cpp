#include "platform/http/Server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/console/Console.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Request heads are limited to 1 MiB (with the customary 4 KiB of slack for the request line).
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// A request body that no handler reads is discarded up to this size; beyond it the connection closes.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;

// The system's reason in lower case, as network error texts show it ("address already in use").
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string DurationText(milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Failures of accept that pass: the listener stays usable.
bool Temporary(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EAGAIN:
    case ECONNABORTED: case ECONNRESET: case ETIMEDOUT: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// Splits the request-target into path and query. Origin form "/p?q", absolute form
// "http://host/p?q" (its host then stands for the Host field), and "*".
bool ParseTarget(std::string_view target, Request& r, std::string* urlHost) {
  std::string_view rest = target;
  if (target == "*") {
    r.path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    auto colon = target.find("://");
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, colon);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return false;
    std::string_view after = target.substr(colon + 3);
    size_t slash = after.find_first_of("/?");
    if (urlHost) *urlHost = std::string(after.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
    if (!rest.empty() && rest.front() == '?') {
      r.rawQuery = std::string(rest.substr(1));
      r.path = "/";
      return true;
    }
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  return PercentDecode(rawPath, r.path);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

// Writes bytes on a non-blocking socket, waiting for writability when the kernel buffer is full.
asio::awaitable<boost::system::error_code> SendBytes(tcp::socket& s, std::string_view data, bool more) {
  int fd = s.native_handle();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await s.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) co_return ec;
      continue;
    }
    co_return LastError();
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> SendFile(tcp::socket& s, const FileRange& range) {
  int fd = s.native_handle();
  off_t off = static_cast<off_t>(range.offset);
  std::uint64_t left = range.length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(fd, range.file->fd(), &off, chunk);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return boost::system::error_code(EIO, boost::system::system_category());  // file shrank
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await s.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) co_return ec;
      continue;
    }
    co_return LastError();
  }
  co_return boost::system::error_code{};
}

// Raw error answers written before a request could be handed to a handler.
asio::awaitable<void> WriteRawError(tcp::socket& s, std::string_view status, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text.append(status);
  text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  text.append(body);
  co_await SendBytes(s, text, false);
}

std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

asio::awaitable<boost::system::error_code> WriteResponse(tcp::socket& s, ResponseWriter& w, const Request& r,
                                                         bool closeAfter, bool keepAliveHeader10) {
  int status = w.status();
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  std::string_view text = StatusText(status);
  head.append(text.empty() ? std::string("status code ") + std::to_string(status) : std::string(text));
  head.append("\r\n");

  std::vector<const Header::Field*> fields;
  for (const auto& f : w.header().Fields()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header::Field* a, const Header::Field* b) { return a->first < b->first; });
  bool allowed = BodyAllowed(status);
  for (const auto* f : fields) {
    if (!allowed && (f->first == "Content-Length" || f->first == "Transfer-Encoding")) continue;
    head.append(f->first);
    head.append(": ");
    head.append(SanitizeValue(f->second));
    head.append("\r\n");
  }
  if (!w.header().Has("Date")) {
    head.append("Date: ");
    head.append(HttpDate(std::time(nullptr)));
    head.append("\r\n");
  }
  std::uint64_t length = w.bodyLength();
  bool isHead = r.method == "HEAD";
  if (allowed && !w.header().Has("Content-Length") && (!isHead || length > 0)) {
    head.append("Content-Length: ");
    head.append(std::to_string(length));
    head.append("\r\n");
  }
  if (!w.header().Has("Connection")) {
    if (closeAfter && r.versionMinor >= 1) head.append("Connection: close\r\n");
    else if (!closeAfter && keepAliveHeader10) head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");

  bool sendBody = allowed && !isHead;
  const auto& parts = w.body();
  if (!sendBody || parts.empty()) co_return co_await SendBytes(s, head, false);

  // Coalesce the head with leading in-memory parts; file ranges go out with sendfile.
  std::string pending = std::move(head);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (auto* str = std::get_if<std::string>(&parts[i])) {
      pending.append(*str);
      continue;
    }
    if (!pending.empty()) {
      auto ec = co_await SendBytes(s, pending, true);
      if (ec) co_return ec;
      pending.clear();
    }
    auto ec = co_await SendFile(s, std::get<FileRange>(parts[i]));
    if (ec) co_return ec;
  }
  if (!pending.empty()) co_return co_await SendBytes(s, pending, false);
  co_return boost::system::error_code{};
}

// Builds the handler's view of a parsed request head. Returns a non-empty error text for a
// request that must be refused with 400.
std::string BuildRequest(const bhttp::request<bhttp::empty_body>& msg, const std::string& remote, Request& r) {
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.versionMajor = msg.version() / 10;
  r.versionMinor = msg.version() % 10;
  r.remoteAddr = remote;
  if (r.versionMajor != 1) return "unsupported protocol version";
  std::string urlHost;
  bool absolute = false;
  if (!ParseTarget(r.target, r, &urlHost)) return "malformed request target";
  absolute = !r.target.empty() && r.target.front() != '/' && r.target != "*";
  int hosts = 0;
  bool chunked = false;
  for (const auto& field : msg) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    // Optional white space around a field value is not part of it (RFC 9110 section 5.5).
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualFold(name, "Host")) {
      ++hosts;
      if (hosts == 1) r.host = std::string(value);
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) {
      chunked = true;
      continue;  // the connection handles the framing; handlers do not see it
    }
    r.header.Add(name, value);
  }
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && r.versionMinor >= 1 && !absolute) return "missing required Host header";
  if (absolute) r.host = urlHost;
  if (chunked) r.header.Del("Content-Length");
  // "Pragma: no-cache" without Cache-Control is treated like "Cache-Control: no-cache".
  if (r.header.Get("Pragma") == "no-cache" && !r.header.Has("Cache-Control")) r.header.Add("Cache-Control", "no-cache");
  return {};
}

// Reads and drops what is left of a request body, up to kMaxDiscard bytes. True when the whole body
// was read. A coroutine of its own, so that its scratch buffer is no part of an idle connection.
asio::awaitable<bool> DiscardBody(tcp::socket& sock, beast::flat_buffer& buf,
                                  bhttp::request_parser<bhttp::empty_body>& parser) {
  bhttp::request_parser<bhttp::buffer_body> bodyParser(std::move(parser));
  auto scratch = std::make_unique<char[]>(8192);
  std::uint64_t total = 0;
  while (!bodyParser.is_done()) {
    bodyParser.get().body().data = scratch.get();
    bodyParser.get().body().size = 8192;
    auto [ec, n] = co_await bhttp::async_read(sock, buf, bodyParser, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    total += 8192 - bodyParser.get().body().size;
    if (total > kMaxDiscard) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Session(tcp::socket sock, const Handler& handler) {
  boost::system::error_code ignored;
  sock.native_non_blocking(true, ignored);
  sock.set_option(tcp::no_delay(true), ignored);
  std::string remote;
  {
    auto ep = sock.remote_endpoint(ignored);
    remote = ignored ? std::string("unknown") : EndpointText(ep);
  }
  beast::flat_buffer buf;
  for (;;) {
    // Wait for the next request without holding a read buffer.
    if (buf.size() == 0) {
      buf.shrink_to_fit();
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, use_tuple);
      if (wec) co_return;
    }
    auto parser = std::make_unique<bhttp::request_parser<bhttp::empty_body>>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(sock, buf, *parser, use_tuple);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteRawError(sock, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await WriteRawError(sock, "400 Bad Request", "400 Bad Request");
      }
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      sock.close(ignored);
      co_return;
    }
    const auto& msg = parser->get();
    Request req;
    std::string bad = BuildRequest(msg, remote, req);
    if (!bad.empty()) {
      co_await WriteRawError(sock, "400 Bad Request", "400 Bad Request: " + bad);
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      sock.close(ignored);
      co_return;
    }
    bool keepAlive = msg.keep_alive();
    bool keepAliveHeader10 = keepAlive && req.versionMinor == 0;
    bool expectContinue = EqualFold(req.header.Get("Expect"), "100-continue") && req.versionMinor >= 1;

    ResponseWriter w([&]() -> Hijacked {
      std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
      Hijacked h{std::move(sock), std::move(rest)};
      buf = beast::flat_buffer();  // the handler owns the connection now; keep no buffers for it
      parser.reset();
      return h;
    });
    bool failed = false;
    std::string failure;
    try {
      co_await handler(w, req);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown failure";
    }
    if (w.hijacked()) co_return;  // the handler took the connection over
    if (failed) {
      platform::console::Log("http: panic serving " + remote + ": " + failure);
      sock.close(ignored);
      co_return;
    }

    // A body the handler left unread is discarded, up to a limit.
    bool closeAfter = !keepAlive;
    if (!parser->is_done() && !closeAfter) {
      auto remaining = parser->content_length_remaining();
      if (expectContinue || (remaining && *remaining >= kMaxDiscard)) {
        closeAfter = true;
      } else {
        if (!co_await DiscardBody(sock, buf, *parser)) closeAfter = true;
      }
    }
    parser.reset();

    auto wec = co_await WriteResponse(sock, w, req, closeAfter, keepAliveHeader10);
    if (wec || closeAfter) {
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      sock.close(ignored);
      co_return;
    }
  }
}

}  // namespace

std::string HttpDate(std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

Server::Server(Handler handler, unsigned threads) : handler_(std::move(handler)), threads_(threads) {
  if (threads_ == 0) threads_ = std::max(2u, std::thread::hardware_concurrency());
  // A peer that closes its socket must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() = default;

platform::Error Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp4 " + address + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "listen tcp4: address " + address + ": missing port in address";
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return "listen tcp4: address " + address + ": too many colons in address";

  unsigned port = 0;
  if (!portText.empty()) {
    auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (perr != std::errc() || p != portText.data() + portText.size()) {
      servent* se = ::getservbyname(portText.c_str(), "tcp");
      if (!se) return "listen tcp4: lookup tcp4/" + portText + ": unknown port";
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else if (port > 65535) {
      return "listen tcp4: address " + portText + ": invalid port";
    }
  }
  asio::ip::address_v4 ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      return "listen tcp4: lookup " + host + ": no such host";
    }
    ip = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr));
    ::freeaddrinfo(res);
  }

  auto acceptor = std::make_unique<tcp::acceptor>(accept_ctx_);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (ec) return prefix + "socket: " + Reason(ec.value());
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(tcp::endpoint(ip, static_cast<unsigned short>(port)), ec);
  if (ec) return prefix + "bind: " + Reason(ec.value());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return prefix + "listen: " + Reason(ec.value());
  acceptor_ = std::move(acceptor);
  return std::nullopt;
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

void Server::Stop() {
  asio::post(accept_ctx_, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
}

platform::Error Server::Serve() {
  if (!acceptor_) return "http: server is not listening";
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < threads_; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) {
    threads.emplace_back([ctx = loop.get()] { ctx->run(); });
  }

  platform::Error result;
  const Handler& handler = handler_;
  auto acceptLoop = [&]() -> asio::awaitable<void> {
    size_t next = 0;
    milliseconds delay{0};
    for (;;) {
      auto& loop = *loops_[next++ % loops_.size()];
      auto [ec, sock] = co_await acceptor_->async_accept(loop, use_tuple);
      if (ec) {
        if (Temporary(ec.value())) {
          delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
          boost::system::error_code ignored;
          std::string local = EndpointText(acceptor_->local_endpoint(ignored));
          platform::console::Log("http: Accept error: accept tcp4 " + local + ": accept4: " + Reason(ec.value()) +
                                 "; retrying in " + DurationText(delay));
          asio::steady_timer timer(accept_ctx_, delay);
          co_await timer.async_wait(use_tuple);
          continue;
        }
        result = ec.message();
        co_return;
      }
      delay = milliseconds(0);
      asio::co_spawn(loop, Session(std::move(sock), handler), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          platform::console::Log(std::string("http: connection failed: ") + ex.what());
        } catch (...) {
        }
      });
    }
  };
  asio::co_spawn(accept_ctx_, acceptLoop(), asio::detached);
  accept_ctx_.run();

  for (auto& g : guards) g.reset();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace platform::http
