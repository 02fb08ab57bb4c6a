#pragma once
// A TCP socket bound to its loop's io_context itself rather than to a polymorphic executor, which
// makes the socket and every operation pending on it smaller (an idle gateway connection is little
// more than these), with a read and a readiness wait of its own.
//
// Asio's readiness wait (`async_wait(wait_read)`) re-registers the socket with epoll
// (`epoll_ctl(EPOLL_CTL_MOD)`) every time it is armed, so that it also sees what arrived before
// it: Asio watches sockets edge-triggered, and an edge reported while no operation was pending is
// not reported again. That is one system call per message on top of the read and the write.
// `AsyncWaitReadable` skips it when the socket's input is known to be empty, in the same handler
// of the loop thread as the read that found it so: whatever arrives from then on raises a new
// edge, which the loop sees the next time it waits, by when the wait is queued.
//
// What proves the input empty (`ReadSome` keeps track):
// - a read that found nothing ("would block");
// - a read that found fewer bytes than its room and to which the kernel added that nothing
//   follows (TCP_INQ: the end of stream counts as something to read), followed by a write that
//   succeeded. A reset that came before that read is reported by neither the read nor the readiness
//   events still to come (its edge went with the bytes); it makes every later write fail, so a
//   successful write proves there was none. A reset after the read raises an edge of its own.
// Anything else (a full read, bytes or an end of stream still waiting, no write since, an
// operation of Asio's own on the socket since) arms Asio's own wait.
//
// The wait is queued as a reactor operation that may be tried at once, as Asio's reads are
// (LoopSocketReactor.hpp, the one use of Asio's implementation, says why):
// tried while it is being armed, it reports "not done", which queues it without touching the
// socket's registration. Performed on a readiness event, it is done and reports the socket
// exhausted: Asio then takes the socket for empty until its next readiness event for it. A wait
// armed after work that took several turns of the loop (a relay to the backend,
// AsyncWaitReadableSinceMark) relies on that: if the reactor has had a readiness event for the
// socket since its last wait completed, the wait goes ahead at once and the handler reads;
// otherwise nothing has come since the read that proved the input empty, and the wait is queued
// without a read or a re-registration. For the same reason, after a wait the handler must read
// until a read finds nothing ("would block") before it starts one of Asio's own reads
// (`async_read_some`), which would otherwise wait for the next event while bytes whose edge was
// taken may be waiting.
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/LoopSocketReactor.hpp"

namespace platform {

class LoopSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type> {
 public:
  using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  using Base::Base;
  LoopSocket(LoopSocket&&) = default;
  LoopSocket& operator=(LoopSocket&&) = default;

  // Asks the kernel to tell, with each read, how much is left to read after it. A socket that is
  // not TCP (or a kernel without it) never proves its input empty but by a read that would block.
  void AskForInputLeft() {
    const int on = 1;
    inputLeftAsked_ = ::setsockopt(native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
  }

  // A read that does not wait (whatever the socket's mode): as read_some, and the state of the
  // input it leaves is noted for AsyncWaitReadable and MarkInputEmpty.
  std::size_t ReadSome(boost::asio::mutable_buffer to, boost::system::error_code& ec) {
    quiet_ = Quiet::No;
    mark_ = Quiet::No;
    ec.clear();
    iovec iov{to.data(), to.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (inputLeftAsked_) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t n;
    do n = ::recvmsg(native_handle(), &msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      ec.assign(err, boost::asio::error::get_system_category());
      if (err == EAGAIN || err == EWOULDBLOCK) {
        ec = boost::asio::error::would_block;
        quiet_ = Quiet::Empty;
      }
      return 0;
    }
    if (n == 0) {
      if (to.size() != 0) ec = boost::asio::error::eof;
      return 0;
    }
    if (static_cast<std::size_t>(n) < to.size() && inputLeftAsked_ && InputLeft(msg) == 0) quiet_ = Quiet::EmptyUnlessReset;
    return static_cast<std::size_t>(n);
  }

  // What earlier reads proved is forgotten: the loop may have waited since (a handler of its own
  // starts with this).
  void ForgetInput() { quiet_ = Quiet::No; }

  // As Asio's write_some; a write that succeeds after a read that found the input empty unless a
  // reset had come completes that read's proof (a reset makes every later write fail).
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t n = Base::write_some(buffers, ec);
    if (!ec && n != 0) {
      if (quiet_ == Quiet::EmptyUnlessReset) quiet_ = Quiet::Empty;
      if (mark_ == Quiet::EmptyUnlessReset) mark_ = Quiet::Empty;
    }
    return n;
  }

  // Asio's own operations: once one is started, the loop may have waited since the last read.
  template <class... Args>
  auto async_read_some(Args&&... args) {
    quiet_ = mark_ = Quiet::No;
    return Base::async_read_some(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto async_write_some(Args&&... args) {
    quiet_ = mark_ = Quiet::No;
    return Base::async_write_some(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto async_wait(Args&&... args) {
    quiet_ = mark_ = Quiet::No;
    return Base::async_wait(std::forward<Args>(args)...);
  }

  // Calls `handler(error_code)` once the socket is readable (or has failed, or is closed: the
  // error is operation_aborted then), like async_wait(wait_read). Called in the handler of the
  // loop thread that made the last ReadSome (one thread runs the socket's io_context): when that
  // read (with a write after it) proved the input empty, the socket is not re-registered.
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    const bool empty = std::exchange(quiet_, Quiet::No) == Quiet::Empty;
    Wait(std::forward<Handler>(handler), empty ? Arming::Queue : Arming::Rearm);
  }

  // The same for a connection kept idle that is written to before it is read again: a reset that
  // came before the last read goes unseen by this wait, and that write finds it instead (it fails),
  // so the read alone proves enough.
  template <class Handler>
  void AsyncWaitIdle(Handler&& handler) {
    const bool empty = std::exchange(quiet_, Quiet::No) != Quiet::No;
    Wait(std::forward<Handler>(handler), empty ? Arming::Queue : Arming::Rearm);
  }

  // Work that waits on other things (a backend's answer) is about to start, and nothing is read
  // from this socket until it ends: what the last ReadSome, in this same handler, proved is kept
  // for AsyncWaitReadableSinceMark.
  void MarkInputEmpty() { mark_ = quiet_; }

  // Whether AsyncWaitReadableSinceMark may be used: the input was marked empty, and a write has
  // succeeded since (or the mark needed none), with no read or operation of Asio's in between.
  bool MarkedEmpty() const { return mark_ == Quiet::Empty; }

  // A readiness wait after MarkInputEmpty and the work it announced: queued without a read and
  // without a re-registration when the reactor has had no readiness event for the socket since its
  // last wait completed (which was before the read that proved the input empty); done at once (the
  // handler then reads) when it has.
  template <class Handler>
  void AsyncWaitReadableSinceMark(Handler&& handler) {
    quiet_ = mark_ = Quiet::No;
    Wait(std::forward<Handler>(handler), Arming::UnlessEventSinceMark);
  }

 private:
  enum class Quiet : std::uint8_t {
    No,                // not known to be empty
    EmptyUnlessReset,  // nothing left to read, unless a reset came before the read
    Empty,             // nothing left to read
  };
  enum class Arming : std::uint8_t { Rearm, Queue, UnlessEventSinceMark };

  template <class Handler>
  void Wait(Handler&& handler, Arming arming) {
    if (arming == Arming::Rearm) {
      Base::async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
      return;
    }
    using loop_socket_reactor::WhenArmed;
    loop_socket_reactor::StartWaitAfterEmptyRead(impl_, std::forward<Handler>(handler),
                                                 arming == Arming::Queue ? WhenArmed::Queue : WhenArmed::GoAhead);
  }

  // What the kernel said is left to read after this read; -1 when it did not say.
  static int InputLeft(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left;
      }
    }
    return -1;
  }

  Quiet quiet_ = Quiet::No;
  Quiet mark_ = Quiet::No;  // what the last read had proved at MarkInputEmpty, and a write since
  bool inputLeftAsked_ = false;
};

}  // namespace platform
