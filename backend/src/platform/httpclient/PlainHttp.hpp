#pragma once
// The loop's own HTTP/1.1 client for plain http without a proxy (the usual way to the backend):
// keep-alive connections on the loop's reactor, one request at a time on each, the answer read by
// ResponseParser and decoded by ContentDecoder. It does what libcurl would do for these requests
// and nothing more, without libcurl's per-request work: the request head is written as libcurl
// writes it, the idle connections are the same pool's (same limits), a connection found dead
// before any byte of the answer is replaced by a fresh one, and failures are described by the
// same table (ErrorText). Redirects, the body bound and completion stay with Transfers.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/httpclient/ContentDecoder.hpp"
#include "platform/httpclient/RequestHead.hpp"
#include "platform/httpclient/ResponseParser.hpp"
#include "platform/httpclient/Slots.hpp"
#include "platform/httpclient/Transfer.hpp"

namespace platform::httpclient {

class Multi;

class PlainHttp {
 public:
  explicit PlainHttp(Multi& loop);
  ~PlainHttp();
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  // Whether the request to u through proxy (empty: direct) goes this way.
  static bool Serves(const url::Url& u, const std::string& proxy) {
    return u.scheme == "http" && proxy.empty() && u.userinfo.empty();
  }
  // Sends t's current request; the loop hears of its end through Multi::Answered.
  void Send(Transfer* t);
  // t ends before its answer: the connection it used is closed.
  void Abandon(Transfer* t) noexcept;
  // The pool closes an idle connection: false when fd is not one of these.
  bool Retire(int fd) noexcept;
  // Closes every connection.
  void End() noexcept;

 private:
  struct Channel;  // one keep-alive connection to a peer and the request it carries
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

  void send(Transfer* t, int retries);
  // The connections to one "host:port": those idle, newest last, and how many there are in all.
  struct IdleList {
    std::vector<uint64_t> gens;
    std::size_t conns = 0;
  };
  using IdleEntry = std::pair<const std::string, IdleList>;
  Channel* make(Transfer* t, IdleEntry& idle);
  // An entry no connection names any more goes (the host:port of a redirect, say).
  void forgetIfUnused(IdleEntry* e) noexcept;
  void resolve(Channel* c, const url::Url& u);
  void connect(Channel* c, std::shared_ptr<Endpoints> endpoints, std::size_t next);
  void onConnected(Channel* c);
  void exchange(Channel* c);
  void read(Channel* c);
  void onRead(Channel* c);
  // The answer ended (fully or not): the transfer hears of it, the connection is kept or closed.
  void finish(Channel* c, bool keep, std::string_view cause);
  // No answer came on c, for a system error (ec) or a protocol one (errbuf, rc).
  void failed(Channel* c, int rc, int osErrno, std::string_view errbuf);
  void park(Channel* c) noexcept;
  void close(Channel* c) noexcept;
  // A handler that runs only while the loop and the connection it names are there.
  template <typename F>
  auto guarded(Channel* c, F f);

  static constexpr std::size_t kBufferSize = 64 * 1024;

  Multi& loop_;
  std::unique_ptr<boost::asio::ip::tcp::resolver> resolver_;  // made for the first host name
  std::unique_ptr<char[]> buffer_;                              // the loop's receive buffer
  Slots<Channel> conns_;  // by generation: the handler of a connection gone finds nothing
  // By "host:port" as the URL names it: an entry lives while a connection or the last URL names it.
  std::unordered_map<std::string, IdleList> idle_;
  std::shared_ptr<const url::Url> keyUrl_;  // the URL whose idle list keyIdle_ is
  IdleEntry* keyIdle_ = nullptr;
};

}  // namespace platform::httpclient
