#pragma once
// A TCP socket bound to its loop's io_context itself rather than to a polymorphic executor, which
// makes the socket and every operation pending on it smaller (an idle gateway connection is little
// more than these), with one wait of its own.
//
// Asio's readiness wait (`async_wait(wait_read)`) re-registers the socket with epoll
// (`epoll_ctl(EPOLL_CTL_MOD)`) every time it is armed, so that it also sees bytes that arrived
// before it: Asio watches sockets edge-triggered, and an edge reported while no operation was
// pending is not reported again. That is one system call per message on top of the read and the
// write. `AsyncWaitAfterEmptyRead` is the same wait for the one moment where nothing can have been
// missed: right after a read (on the loop thread, in the same handler) found the socket's input
// empty. Bytes that arrive from then on raise a new edge, which the loop sees the next time it
// waits, by when the operation is queued; so the operation is queued without the re-registration.
//
// It is queued as a reactor operation that may be tried at once (as Asio's reads are): tried while
// it is being armed, it reports "not done" (the read just before found nothing), which queues it
// without touching the socket's registration; performed on a readiness event, it is done. It never
// reports the socket exhausted: Asio's own reads on the socket later (a coroutine reading a long
// message) still try a read at once, as they must when bytes are waiting whose edge was taken.
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#if !defined(BOOST_ASIO_HAS_EPOLL) || BOOST_VERSION != 108100
#error "LoopSocket's wait after an empty read is written against Boost.Asio 1.81's epoll reactor"
#endif

namespace platform {

namespace loop_socket_detail {

namespace ad = boost::asio::detail;

template <class Handler, class IoExecutor>
class WaitAfterEmptyReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitAfterEmptyReadOp);

  WaitAfterEmptyReadOp(Handler& handler, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &WaitAfterEmptyReadOp::DoPerform, &WaitAfterEmptyReadOp::DoComplete),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  // Tried while it is armed: not yet (the read just before found the input empty); on a readiness
  // event: done.
  static status DoPerform(reactor_op*) { return arming ? not_done : done; }

  static inline thread_local bool arming = false;

  static void DoComplete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    // As Asio's own readiness wait: the handler is moved out and the operation's memory freed
    // before the upcall.
    auto* o = static_cast<WaitAfterEmptyReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Counts the io_contexts destroyed that a thread may have looked their reactor up in: a later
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

// The loop's reactor, looked up once per thread (a lookup takes the io_context's service lock).
inline ad::reactor& ReactorOf(boost::asio::io_context& ctx) {
  thread_local boost::asio::io_context* cachedFor = nullptr;
  thread_local ad::reactor* cached = nullptr;
  thread_local std::uint64_t cachedWhenGone = 0;
  const std::uint64_t gone = contextsGone.load(std::memory_order_relaxed);
  if (cachedFor != &ctx || cachedWhenGone != gone) {
    boost::asio::use_service<GoneCounter>(ctx);
    cached = &boost::asio::use_service<ad::reactor>(ctx);
    cachedFor = &ctx;
    cachedWhenGone = gone;
  }
  return *cached;
}

}  // namespace loop_socket_detail

class LoopSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type> {
 public:
  using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  using Base::Base;
  LoopSocket(LoopSocket&&) = default;
  LoopSocket& operator=(LoopSocket&&) = default;

  // Calls `handler(error_code)` once the socket is readable (or has failed, or is closed: the
  // error is operation_aborted then), like async_wait(wait_read). Only right after a read on this
  // socket found its input empty, in the same handler of the loop thread that runs the socket's
  // io_context (one thread per io_context); anywhere else, use async_wait.
  template <class Handler>
  void AsyncWaitAfterEmptyRead(Handler&& handler) {
    using H = std::decay_t<Handler>;
    using Op = loop_socket_detail::WaitAfterEmptyReadOp<H, executor_type>;
    namespace ad = boost::asio::detail;
    H h(std::forward<Handler>(handler));
    auto& impl = impl_.get_implementation();
    typename Op::ptr p = {std::addressof(h), Op::ptr::allocate(h), nullptr};
    p.p = new (p.v) Op(h, impl_.get_executor());
    ad::reactor& reactor = loop_socket_detail::ReactorOf(impl_.get_executor().context());
    Op::arming = true;
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    Op::arming = false;
    p.v = p.p = nullptr;
  }
};

}  // namespace platform
