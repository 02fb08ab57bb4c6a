#pragma once
// A service of a loop's io_context, looked up once per thread and kind: Asio's own lookup
// (`use_service`) takes the io_context's service lock every time, which a handler that runs per
// message would pay each time.
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdint>

namespace platform {

namespace cached_service_detail {

// Counts the io_contexts destroyed that a thread may have looked a service up in: a later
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

}  // namespace cached_service_detail

// The io_context's Service, as use_service<Service>(ctx), from this thread's last lookup when it
// was for the same io_context (and none has been destroyed since).
template <class Service>
Service& CachedService(boost::asio::io_context& ctx) {
  thread_local boost::asio::io_context* cachedFor = nullptr;
  thread_local Service* cached = nullptr;
  thread_local std::uint64_t cachedWhenGone = 0;
  const std::uint64_t gone = cached_service_detail::contextsGone.load(std::memory_order_relaxed);
  if (cachedFor != &ctx || cachedWhenGone != gone) {
    boost::asio::use_service<cached_service_detail::GoneCounter>(ctx);
    cached = &boost::asio::use_service<Service>(ctx);
    cachedFor = &ctx;
    cachedWhenGone = gone;
  }
  return *cached;
}

}  // namespace platform
