#pragma once
// The lifecycle of the transfers on one loop: a request is checked and handed to libcurl, its
// connection set-up is held to its limits (https), its answer leads to the next hop of a redirect
// or to its completion, and its easy handle is kept for the next request. Runs on the loop's
// thread only; the loop (Multi) reports finished transfers here.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient/Slots.hpp"
#include "platform/httpclient/Transfer.hpp"

namespace platform::httpclient {

class Multi;

// Runs the caller's handler on its executor, the transfer freed first; what the handler throws is
// caught and logged there.
void Deliver(std::unique_ptr<Transfer> owned, Response r);

class Transfers {
 public:
  explicit Transfers(Multi& loop) : loop_(loop) {}
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Takes the transfer over; its handler is called exactly once (from a posted step when the
  // request fails before libcurl has it), unless the loop ends without a cause.
  void Start(std::unique_ptr<Transfer> owned) noexcept;
  // libcurl finished a request of this loop (the easy handle is out of the multi handle already).
  void Finished(CURL* easy, CURLcode rc) noexcept;
  // The loop's own HTTP/1.1 path ended the current request of t: with an answer's head in
  // t->answer, or without one, for the reason given.
  void Answered(Transfer* t, std::string_view cause) noexcept;
  // Ends every transfer: completed with the cause, or with none, its handler destroyed uncalled.
  // The easy handles are freed; call before the multi handle is.
  void End(const std::optional<std::string>& cause) noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  void sendCurrent(Transfer* t, bool inlineOk);
  CURL* takeEasy();
  // The request URL read, and the proxy chosen for a URL: a loop mostly repeats the last one.
  bool readUrl(Transfer* t);
  const std::string& proxyFor(const url::Url& u);
  void watchSetup(Transfer* t, Clock::time_point at);
  void checkSetup(Transfer* t);
  void abandon(Transfer* t, const std::string& cause);
  void onAnswered(Transfer* t, std::string_view cause);
  void fail(Transfer* t, std::string_view url, std::string_view cause, bool inlineOk = true);
  void failSafely(Transfer* t, std::string_view cause, bool inlineOk = true) noexcept;
  std::unique_ptr<Transfer> release(Transfer* t) noexcept;
  void complete(Transfer* t, Response r, bool inlineOk) noexcept;
  void postCompletion(std::unique_ptr<Transfer> owned, Response r) noexcept;

  Multi& loop_;
  Slots<Transfer> all_;  // by id: a handler of a transfer gone finds nothing
  std::vector<CURL*> spareEasy_;
  HeaderLists headerLists_;  // referred to by the easy handles: freed after them
  std::string lastInput_;  // the last request URL that read well, as given, and what it read as
  std::shared_ptr<const url::Url> lastUrl_;
  std::string lastProxied_;  // the last URL a proxy was chosen for, and that proxy ("" for none)
  std::string lastProxy_;
};

}  // namespace platform::httpclient
