#pragma once
// LoopSocket's readiness wait that leaves the socket's registration alone, queued on the reactor
// directly: the one place the server reaches into Boost.Asio's implementation (boost::asio::detail).
//
// Why: Asio's public readiness wait (`async_wait(wait_read)`) always re-registers the socket with
// epoll (`epoll_ctl(EPOLL_CTL_MOD)`), so that it sees an edge reported while nothing waited; when a
// read has just proved the input empty that is one system call per message for nothing (see
// LoopSocket.hpp). The public interface has no wait that skips it, so the wait is a reactor
// operation of our own, started as Asio starts its reads: tried once while it is armed (with the
// answer its caller chose), then performed on the socket's readiness events. Everything here is
// written against Boost 1.81's epoll reactor and checked to be that one; the rest of LoopSocket
// uses Asio's public interface only.
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/CachedService.hpp"

#if !defined(BOOST_ASIO_HAS_EPOLL) || BOOST_VERSION != 108100
#error "LoopSocket's wait after an empty read is written against Boost.Asio 1.81's epoll reactor"
#endif

namespace platform::loop_socket_reactor {

namespace ad = boost::asio::detail;

// What the wait answers when it is tried while it is being armed.
enum class WhenArmed : bool {
  Queue,    // not done: queued without touching the socket's registration
  GoAhead,  // done at once (the reactor has had a readiness event since the socket's last wait)
};

template <class Handler, class IoExecutor>
class WaitAfterEmptyReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitAfterEmptyReadOp);

  WaitAfterEmptyReadOp(Handler& handler, const IoExecutor& ex, WhenArmed whenArmed)
      : reactor_op(boost::system::error_code(), &WaitAfterEmptyReadOp::DoPerform, &WaitAfterEmptyReadOp::DoComplete),
        handler_(std::move(handler)),
        work_(handler_, ex) {
    Answer(whenArmed == WhenArmed::Queue ? not_done : done);
  }

  // Armed: from now on it is performed on readiness events only.
  void Armed() noexcept { Answer(done_and_exhausted); }

  // Tried while it is armed: the status its caller chose. On a readiness event: done, and the
  // socket taken for exhausted, which the reactor keeps until its next readiness event for the
  // socket (the handler reads what came).
  static status DoPerform(reactor_op* base) { return static_cast<status>(base->bytes_transferred_); }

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
  // What DoPerform answers. A wait transfers no bytes, so it is held in the operation's count of
  // bytes (which nothing else reads for it) rather than in a member that would make every idle
  // connection's pending wait larger.
  void Answer(status s) noexcept { bytes_transferred_ = static_cast<std::size_t>(s); }

  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Queues `handler(error_code)` as a readiness wait for reading on the socket of `impl` (a socket's
// io_object_impl), answering `whenArmed` if the reactor tries it at once. On the one thread that
// runs the socket's io_context: the operation, once started, waits in that loop's queues and
// nothing performs or completes it before this call returns.
template <class IoObjectImpl, class Handler>
void StartWaitAfterEmptyRead(IoObjectImpl& impl, Handler&& handler, WhenArmed whenArmed) {
  using H = std::decay_t<Handler>;
  using Executor = std::decay_t<decltype(impl.get_executor())>;
  using Op = WaitAfterEmptyReadOp<H, Executor>;
  H h(std::forward<Handler>(handler));
  auto& socket = impl.get_implementation();
  typename Op::ptr p = {std::addressof(h), Op::ptr::allocate(h), nullptr};
  p.p = new (p.v) Op(h, impl.get_executor(), whenArmed);
  ad::reactor& reactor = CachedService<ad::reactor>(impl.get_executor().context());
  reactor.start_op(ad::reactor::read_op, socket.socket_, socket.reactor_data_, p.p, false, true);
  p.p->Armed();
  p.v = p.p = nullptr;
}

}  // namespace platform::loop_socket_reactor
