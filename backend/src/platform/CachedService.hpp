#pragma once
// A service of a loop's io_context, looked up once per loop and kind: Asio's own lookup
// (`use_service`) takes the io_context's service lock every time, which a handler that runs per
// message would pay each time.
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdint>

#include "platform/LoopState.hpp"

namespace platform {

namespace cached_service_detail {

// Counts the io_contexts destroyed that a loop may have looked a service up in: a later
// io_context may take the same address.
inline std::atomic<std::uint64_t> contextsGone{0};

class GoneCounter : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit GoneCounter(boost::asio::execution_context& ctx) : service(ctx) {}
  ~GoneCounter() override { contextsGone.fetch_add(1, std::memory_order_relaxed); }

 private:
  void shutdown() override {}
};

// The last lookup of a Service on one loop, kept in the loop's state.
template <class Service>
struct Cached {
  boost::asio::io_context* cachedFor = nullptr;
  Service* service = nullptr;
  std::uint64_t cachedWhenGone = 0;
};

// Looks the service up and keeps it: apart from the cached way, which stays small enough to go
// inline.
template <class Service>
[[gnu::noinline]] Service& LookUp(boost::asio::io_context& ctx, Cached<Service>& c, std::uint64_t gone) {
  boost::asio::use_service<GoneCounter>(ctx);
  c.service = &boost::asio::use_service<Service>(ctx);
  c.cachedFor = &ctx;
  c.cachedWhenGone = gone;
  return *c.service;
}

}  // namespace cached_service_detail

// The io_context's Service, as use_service<Service>(ctx), from the current loop's last lookup when
// it was for the same io_context (and none has been destroyed since).
template <class Service>
Service& CachedService(boost::asio::io_context& ctx) {
  auto& c = LoopState::Current().Part<cached_service_detail::Cached<Service>>();
  const std::uint64_t gone = cached_service_detail::contextsGone.load(std::memory_order_relaxed);
  if (c.cachedFor == &ctx && c.cachedWhenGone == gone) [[likely]]
    return *c.service;
  return cached_service_detail::LookUp(ctx, c, gone);
}

}  // namespace platform
