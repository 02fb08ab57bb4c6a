#include "platform/httpclient/PlainHttp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "platform/TcpKeepAlive.hpp"
#include "platform/LoopSocket.hpp"
#include "platform/httpclient/ErrorText.hpp"
#include "platform/httpclient/Multi.hpp"
#include "platform/text/Endpoint.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// libcurl tries a request again on a fresh connection when a kept one turns out dead before any
// byte of the answer, a few times at most.
constexpr int kMaxRetries = 5;

}  // namespace

struct PlainHttp::Channel {
  explicit Channel(asio::io_context& io) : sock(io), setup(io) {}
  LoopSocket sock;
  asio::steady_timer setup;  // the connection set-up limit
  uint64_t gen = 0;          // its id in conns_
  IdleEntry* idle = nullptr;  // its "host:port" in idle_
  std::string remote;  // the address reached (or tried last)
  ConnPool::Entry* poolEntry = nullptr;  // in the loop's pool of connections (from the connection's set-up)
  bool timedOut = false;
  Transfer* t = nullptr;
  bool reused = false;
  int retries = 0;
  ResponseParser parser;
  ContentDecoder decoder;
  bool decoding = true;  // false once the body could not be decoded: the rest is not read
  bool waiting = false;   // a readiness wait is armed
  std::string head;
};

PlainHttp::PlainHttp(Multi& loop) : loop_(loop) {}

PlainHttp::~PlainHttp() { End(); }

template <typename F>
auto PlainHttp::guarded(Channel* c, F f) {
  return Guarded(loop_.weak_from_this(), "connection", [this, gen = c->gen, f = std::move(f)](Multi&, auto&&... args) {
    Channel* conn = conns_.Find(gen);
    if (!conn) return;
    try {
      f(conn, std::forward<decltype(args)>(args)...);
    } catch (...) {
      LogCaught("connection");
      // The transfer still gets its one answer.
      conn = conns_.Find(gen);
      if (!conn || !conn->t) return;
      Transfer* t = conn->t;
      t->answer.outOfMemory = true;
      t->plainChannel = 0;
      conn->t = nullptr;
      close(conn);
      loop_.Answered(t, "out of memory");
    }
  });
}

void PlainHttp::Send(Transfer* t) { send(t, 0); }

void PlainHttp::send(Transfer* t, int retries) {
  const url::Url& u = *t->url;
  if (t->url != keyUrl_) {
    // Requests to the loop's last URL (most of them) share its list of idle connections.
    IdleEntry* last = keyIdle_;
    keyIdle_ = &*idle_.try_emplace(JoinHostPort(url::HostName(u), url::PortOrDefault(u))).first;
    keyUrl_ = t->url;
    if (last && last != keyIdle_) forgetIfUnused(last);
  }
  std::vector<uint64_t>& idle = keyIdle_->second.gens;
  while (!idle.empty()) {
    uint64_t g = idle.back();
    idle.pop_back();
    Channel* conn = conns_.Find(g);
    if (!conn) continue;
    conn->t = t;
    conn->reused = true;
    conn->retries = retries;
    t->plainChannel = g;
    loop_.Pool().InUse(*conn->poolEntry, true);
    exchange(conn);
    return;
  }
  Channel* c = make(t, *keyIdle_);
  c->retries = retries;
  resolve(c, u);
}

PlainHttp::Channel* PlainHttp::make(Transfer* t, IdleEntry& idle) {
  auto owned = std::make_unique<Channel>(loop_.Io());
  Channel* c = owned.get();
  c->gen = conns_.Add(owned);
  c->idle = &idle;
  ++idle.second.conns;
  c->t = t;
  t->plainChannel = c->gen;
  return c;
}

void PlainHttp::resolve(Channel* c, const url::Url& u) {
  const std::string host = url::HostName(u);
  const std::string port = url::PortOrDefault(u);
  auto endpoints = std::make_shared<Endpoints>();
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  char* end = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &end, 10);
  if (!ec && end && *end == 0 && portNumber <= 65535) {
    endpoints->emplace_back(literal, static_cast<unsigned short>(portNumber));
    connect(c, std::move(endpoints), 0);
    return;
  }
  if (!resolver_) resolver_ = std::make_unique<tcp::resolver>(loop_.Io());
  resolver_->async_resolve(
      host, port, guarded(c, [this, endpoints](Channel* conn, const boost::system::error_code& rec,
                                               const tcp::resolver::results_type& results) {
        if (rec || results.empty()) {
          failed(conn, CURLE_COULDNT_RESOLVE_HOST, 0, "");
          return;
        }
        for (const auto& r : results) endpoints->push_back(r.endpoint());
        connect(conn, endpoints, 0);
      }));
}

void PlainHttp::connect(Channel* c, std::shared_ptr<Endpoints> endpoints, std::size_t next) {
  const tcp::endpoint& ep = (*endpoints)[next];
  c->remote = text::EndpointText(ep);
  boost::system::error_code ec;
  if (c->sock.is_open()) c->sock.close(ec);
  c->sock.open(ep.protocol(), ec);
  if (ec) {
    failed(c, CURLE_COULDNT_CONNECT, ec.value(), "");
    return;
  }
  if (next == 0) {
    c->setup.expires_after(loop_.Config().opts.connectTimeout);
    c->setup.async_wait(guarded(c, [](Channel* conn, const boost::system::error_code& tec) {
      if (tec || conn->poolEntry) return;
      conn->timedOut = true;
      boost::system::error_code ignored;
      conn->sock.cancel(ignored);
    }));
  }
  c->sock.async_connect(ep, guarded(c, [this, endpoints, next](Channel* conn, const boost::system::error_code& cec) {
    if (conn->timedOut) {
      failed(conn, CURLE_OPERATION_TIMEDOUT, 0, "");
      return;
    }
    if (cec) {
      if (next + 1 < endpoints->size()) {
        connect(conn, endpoints, next + 1);
      } else {
        failed(conn, CURLE_COULDNT_CONNECT, cec.value(), "");
      }
      return;
    }
    onConnected(conn);
  }));
}

void PlainHttp::onConnected(Channel* c) {
  c->setup.cancel();
  const int fd = c->sock.native_handle();
  const int on = 1;
  const int keepAlive = static_cast<int>(loop_.Config().opts.keepAlive.count());
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  platform::SetTcpKeepAlive(fd, keepAlive);
  boost::system::error_code ec;
  c->sock.non_blocking(true, ec);
  c->sock.AskForInputLeft();
  c->poolEntry = &loop_.Pool().Opened(fd, c->remote, c->t->id);
  loop_.Pool().InUse(*c->poolEntry, true);
  exchange(c);
}

void PlainHttp::exchange(Channel* c) {
  Transfer* t = c->t;
  c->parser.Reset();
  c->decoding = true;
  // Into the connection's own buffer, which keeps its room from one request to the next.
  WriteRequestHead(c->head, *t, loop_.Config().opts.userAgent);
  std::array<asio::const_buffer, 2> out = {
      asio::buffer(c->head), t->sendBody ? asio::buffer(t->request.body) : asio::const_buffer()};
  // Most requests go out whole at once; what the socket does not take now (or a failure, which is
  // reported from the loop like any later one) is left to the asynchronous write.
  boost::system::error_code wec;
  // A request without a body goes out as one piece of memory (a single send, not a scattered write).
  std::size_t sent = 0;
  if (c->sock.non_blocking()) sent = out[1].size() == 0 ? c->sock.write_some(out[0], wec) : c->sock.write_some(out, wec);
  if (wec) sent = 0;
  if (sent == out[0].size() + out[1].size()) {
    read(c);
    return;
  }
  if (sent < out[0].size()) {
    out[0] += sent;
  } else {
    out[1] += sent - out[0].size();
    out[0] = asio::const_buffer();
  }
  asio::async_write(c->sock, out, guarded(c, [this](Channel* conn, const boost::system::error_code& ec, std::size_t) {
                      if (ec) {
                        failed(conn, CURLE_SEND_ERROR, ec.value(), "");
                        return;
                      }
                      read(conn);
                    }));
}

void PlainHttp::read(Channel* c) {
  // The answer is read into the loop's one receive buffer when the socket has bytes: an idle or
  // waiting connection holds no buffer of its own. One wait stays armed from the time a
  // connection is kept idle: input then means that the peer closed it or sent what no request
  // asked for, and the connection is not used again (as libcurl checks a kept connection).
  if (c->waiting) return;
  c->waiting = true;
  auto then = guarded(c, [this](Channel* conn, const boost::system::error_code& ec) {
    conn->waiting = false;
    if (!conn->t) {
      close(conn);
      return;
    }
    if (ec) {
      failed(conn, CURLE_RECV_ERROR, ec.value(), "");
      return;
    }
    onRead(conn);
  });
  // A connection parked right after the read that ended its answer: its next use starts with a
  // write, which finds a reset this wait may not see.
  if (!c->t) {
    c->sock.AsyncWaitIdle(std::move(then));
  } else {
    c->sock.async_wait(tcp::socket::wait_read, std::move(then));
  }
}

void PlainHttp::onRead(Channel* c) {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = c->sock.ReadSome(asio::buffer(buffer_.get(), kBufferSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      read(c);
      return;
    }
    Transfer* t = c->t;
    if (ec) {
      // The connection ended (EOF) or broke.
      if (c->parser.headDone()) {
        finish(c, false, "");  // a body cut short counts as the bytes that arrived
        return;
      }
      if (ec == asio::error::eof) {
        c->parser.End();
        if (c->parser.nothingReceived()) {
          failed(c, CURLE_GOT_NOTHING, 0, "");
        } else {
          failed(c, CURLE_RECV_ERROR, 0, c->parser.error());
        }
      } else {
        failed(c, CURLE_RECV_ERROR, ec.value(), "");
      }
      return;
    }
    std::string_view rest(buffer_.get(), n);
    while (true) {
      std::size_t used = 0;
      std::string_view data;
      ResponseParser::Status s = c->parser.Feed(rest, used, data);
      rest.remove_prefix(used);
      switch (s) {
        case ResponseParser::Status::NeedMore: break;
        case ResponseParser::Status::Head: {
          const ResponseHead& h = c->parser.head();
          Answer& a = t->answer;
          a.status = h.status;
          a.location = h.location;
          a.headDone = true;
          c->decoding = c->decoder.Start(h.contentEncoding);
          // A body of known length gets its room at once, within the bound.
          if (c->decoding && c->decoder.Identity() && h.contentLength && *h.contentLength <= t->maxBody) {
            t->ReserveBody(static_cast<std::size_t>(*h.contentLength));
          }
          continue;
        }
        case ResponseParser::Status::Data:
          if (!c->decoding || !c->decoder.Feed(data, [t](std::string_view piece) { return t->TakeBody(piece); })) {
            // Past the bound (the transfer fails), or data that does not decode (the body ends
            // with what was decoded): either way the rest is not read.
            finish(c, false, "");
            return;
          }
          continue;
        case ResponseParser::Status::Done:
          // The connection carries the next request only when this answer ended cleanly where
          // its bytes did.
          finish(c, c->parser.head().keepAlive && rest.empty() && c->decoding, "");
          return;
        case ResponseParser::Status::Bad:
          if (c->parser.headDone()) {
            finish(c, false, "");
          } else {
            failed(c, CURLE_WEIRD_SERVER_REPLY, 0, c->parser.error());
          }
          return;
      }
      break;
    }
    if (n < kBufferSize) {
      read(c);
      return;
    }
  }
}

void PlainHttp::finish(Channel* c, bool keep, std::string_view cause) {
  Transfer* t = c->t;
  c->t = nullptr;
  t->plainChannel = 0;
  if (keep) {
    park(c);
  } else {
    close(c);
  }
  loop_.Answered(t, cause);
}

void PlainHttp::failed(Channel* c, int rc, int osErrno, std::string_view errbuf) {
  Transfer* t = c->t;
  const bool retry = c->reused && c->parser.nothingReceived() && c->retries < kMaxRetries &&
                     (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR);
  FailureFacts f;
  f.rc = static_cast<CURLcode>(rc);
  f.errbuf = std::string(errbuf);
  f.osErrno = osErrno;
  f.host = url::HostName(*t->url);
  f.remote = c->remote;
  f.connected = c->poolEntry != nullptr;
  if (c->poolEntry) {
    boost::system::error_code ec;
    tcp::endpoint local = c->sock.local_endpoint(ec);
    if (!ec) f.local = text::EndpointText(local);
  }
  const int retries = c->retries;
  c->t = nullptr;
  t->plainChannel = 0;
  close(c);
  if (retry) {
    send(t, retries + 1);
    return;
  }
  loop_.Answered(t, FailureCause(f));
}

void PlainHttp::park(Channel* c) noexcept {
  try {
    c->idle->second.gens.push_back(c->gen);
    read(c);  // watches the idle connection
  } catch (...) {
    close(c);
    return;
  }
  loop_.Pool().Unused(*c->poolEntry);
  try {
    loop_.Pool().EnforceIfChanged();  // may close this very connection
  } catch (...) {
    LogCaught("idle pool");
  }
}

void PlainHttp::close(Channel* c) noexcept {
  if (c->poolEntry) loop_.Pool().Closed(c->sock.native_handle());
  boost::system::error_code ec;
  c->setup.cancel();
  c->sock.close(ec);
  auto& list = c->idle->second.gens;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == c->gen) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  IdleEntry* idle = c->idle;
  --idle->second.conns;
  conns_.Take(c->gen);  // the connection is gone
  if (idle != keyIdle_) forgetIfUnused(idle);
}

void PlainHttp::forgetIfUnused(IdleEntry* e) noexcept {
  if (e->second.conns == 0) idle_.erase(idle_.find(e->first));
}

void PlainHttp::Abandon(Transfer* t) noexcept {
  if (t->plainChannel == 0) return;
  Channel* c = conns_.Find(t->plainChannel);
  t->plainChannel = 0;
  if (!c) return;
  c->t = nullptr;
  close(c);
}

bool PlainHttp::Retire(int fd) noexcept {
  for (auto& [key, list] : idle_) {
    for (uint64_t g : list.gens) {
      Channel* c = conns_.Find(g);
      if (c && c->sock.native_handle() == fd) {
        close(c);
        return true;
      }
    }
  }
  return false;
}

void PlainHttp::End() noexcept {
  if (resolver_) resolver_->cancel();
  conns_.ForEach([this](Channel& c) {
    c.t = nullptr;
    close(&c);
  });
  keyUrl_.reset();
  keyIdle_ = nullptr;
  idle_.clear();
}

}  // namespace platform::httpclient
