#pragma once
// One call of the client: the request as given, the request under way (after redirects), the
// answer as it arrives, and the per-request libcurl options. libcurl's per-request callbacks
// (head lines, body bytes) are here; they never throw and never let a body grow past its bound.
#include <curl/curl.h>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/MemoryBudget.hpp"
#include "platform/httpclient/Client.hpp"
#include "platform/httpclient/Proxy.hpp"
#include "platform/url/Url.hpp"

namespace platform::httpclient {

using url::Url;

// What the client fixes for every request, read once when the client is made.
struct Settings {
  Options opts;
  ProxyConfig proxy;
  std::optional<std::string> caFile;  // SSL_CERT_FILE
  std::optional<std::string> caDir;   // SSL_CERT_DIR
};

// The loop's socket hooks, set on every request so the loop knows each connection.
struct SocketHooks {
  curl_opensocket_callback open = nullptr;
  curl_closesocket_callback close = nullptr;
  void* closeData = nullptr;
};

// Header lists shared by the requests of one loop, one per Content-Type (a few at most), so that a
// request does not build its own.
class HeaderLists {
 public:
  HeaderLists() = default;
  ~HeaderLists();
  HeaderLists(const HeaderLists&) = delete;
  HeaderLists& operator=(const HeaderLists&) = delete;
  // The list for requests with that Content-Type ("" for none); null once a few are kept.
  curl_slist* For(std::string_view contentType);

 private:
  std::vector<std::pair<std::string, curl_slist*>> lists_;
};

// The header lines of a request: the two that libcurl would add on its own and this client does
// not send, and the Content-Type when there is one.
curl_slist* MakeHeaderList(std::string_view contentType);

// A body's room up to this size draws nothing on the process budget (a caller has one request
// under way at a time); a larger room draws all of it.
inline constexpr std::size_t kFreeBodyRoom = 4096;

// The answer to the current request as it arrives; each request starts with a fresh one.
struct Answer {
  int status = 0;
  bool inHead = false;    // between a status line and the empty line after it
  bool headDone = false;  // the final head has arrived
  std::optional<std::string> location;
  std::string body;
  bool bodyTooLarge = false;  // the body passed the bound: its bytes were dropped
  bool bodyNotHeld = false;   // the process memory budget had no room for it: its bytes were dropped
  bool outOfMemory = false;   // what arrived could not be stored
  platform::BudgetShare bodyShare;  // the body's room, drawn on the process memory budget
};

struct Transfer {
  Transfer(Request&& r, Completion&& h, boost::asio::any_completion_executor&& w)
      : request(std::move(r)), handler(std::move(h)), work(std::move(w)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Request request;
  Completion handler;
  boost::asio::any_completion_executor work;  // keeps the caller's loop running until completion
  void* loop = nullptr;                       // the loop service's multi, for the socket hooks
  uint64_t id = 0;
  std::shared_ptr<const Url> url;  // of the current request (shared with the loop's last parsed one)
  std::string method;  // of the current request
  bool sendBody = false;
  int requests = 0;  // sent so far, redirects included
  std::string referer;
  std::string proxy;  // proxy URL of the current request, empty when direct
  bool plain = false;  // the current request goes over the loop's own HTTP/1.1 connections
  uint64_t plainChannel = 0;  // the generation of the loop's own connection it is on, 0 while on none
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;  // its own list, when the loop's shared ones could not serve
  std::chrono::steady_clock::time_point sentAt{};
  std::unique_ptr<boost::asio::steady_timer> setupTimer;  // https: the set-up limits, phase by phase
  std::size_t maxBody = 0;
  Answer answer;
  // libcurl's error text: CURL_ERROR_SIZE bytes, made by Configure (transfers over the loop's own
  // connections never have one).
  std::unique_ptr<char[]> errbuf;

  // Clears the previous answer and sets the easy handle's options for the current request. The
  // handle was set up by ConfigureEasy; what an earlier request set is replaced.
  void Configure(const Settings& settings, HeaderLists& shared);
  // Adds decoded body bytes; false (and the body freed) once they would pass maxBody, pass the
  // process memory budget, or cannot be stored. The body's room is drawn on the budget as it grows.
  bool TakeBody(std::string_view bytes) noexcept;
  // Room for a body of `n` bytes at once, when the bound and the budget allow it (a hint).
  void ReserveBody(std::size_t n) noexcept;
  // Frees the bytes of the body, its capacity included.
  void DropBody() noexcept;

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp) noexcept;
  static size_t OnBody(char* data, size_t size, size_t n, void* userp) noexcept;
};

// The options every request of a loop sets alike, set once when the loop makes an easy handle:
// the handle keeps them from request to request.
void ConfigureEasy(CURL* easy, const Settings& settings, const SocketHooks& hooks);

// What to do once an answer's head has arrived.
struct Hop {
  enum Kind { Done, Follow, Fail } kind = Done;
  Url next;               // Follow: the next request's URL
  std::string method;     // Follow: its method
  bool sendBody = false;  // Follow: whether it repeats the body
  std::string referer;    // Follow: its Referer, empty when none is sent
  std::string failUrl;    // Fail: the URL named in the error
  std::string failCause;  // Fail: the cause
};

// Redirects are followed up to maxRequests requests in a row; after 301, 302 or 303 a request
// other than GET or HEAD is repeated as a GET without body, after 307 and 308 unchanged; the
// previous URL goes in the Referer header unless that would pass from https to http.
Hop NextHop(const Url& current, const std::string& method, bool sendBody, int status,
            const std::optional<std::string>& location, int requestsSent, int maxRequests);

}  // namespace platform::httpclient
