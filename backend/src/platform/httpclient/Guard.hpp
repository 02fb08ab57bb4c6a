#pragma once
// The client's one lifetime guard for the handlers it arms or posts on a loop: a handler holds its
// owner weakly and runs only while the owner lives. It is noexcept: what it runs is caught and
// logged where it runs, so that nothing thrown reaches io_context::run(). An object that may end
// before its owner (a socket watcher, a transfer, a connection) is named in the handler by its
// generation number and looked up again on arrival.
#include <memory>
#include <string_view>
#include <utility>

namespace platform::httpclient {

// Inside a catch block on the loop: logs what was caught ("http client: <where>: <what>").
void LogCaught(std::string_view where) noexcept;

template <typename Owner, typename F>
auto Guarded(std::weak_ptr<Owner> owner, const char* where, F f) {
  return [owner = std::move(owner), where, f = std::move(f)](auto&&... args) mutable noexcept {
    auto alive = owner.lock();
    if (!alive) return;
    try {
      f(*alive, std::forward<decltype(args)>(args)...);
    } catch (...) {
      LogCaught(where);
    }
  };
}

}  // namespace platform::httpclient
