#pragma once
// One writer for standard output and standard error. A thread of its own does the blocking writes, so
// a console that is not read (a paused terminal, a stopped pager, a stuck log collector) holds that
// thread only: the loops go on serving every connection that does not print.
//
// Lines are queued whole and written whole (consecutive lines of one stream may share a writev(2);
// a line is never split between writes of this process except by a short write, which is resumed
// before anything else is written), in the order the writer took them.
//
// The queue has a budget of bytes. Three ways in:
//  - async_write / async_write_lines: the caller's completion comes once its lines are *written*
//    (or dropped: see Finish), so that whatever the caller sends after them comes after them. The
//    lines are taken when the queue has room for them; callers that wait for room are taken in the
//    order they came. A task that awaits each line before going on keeps its lines in order, and
//    holds at most its own lines while it waits. async_write_lines takes the lines of many tasks
//    (those a loop printed in one turn) with one completion for them all.
//  - Put: never waits. The line is taken at once, past the budget if need be. For code that has
//    nothing to send after its line and cannot wait (error paths outside a coroutine): such lines
//    are bounded by what the process has in flight (one per connection or operation that fails),
//    not by the budget.
//  - Write: blocks the calling thread until its line has been written. For start-up and shutdown,
//    before the loops run or after they stop, and for threads that may block.
// Drain / async_drain wait until every line taken so far has been written (or failed to be: a
// console that is closed drops its lines, there is nowhere to report that). Finish / async_finish
// also stop taking lines (those that come later are dropped and their tasks resumed), so that once
// they return the writer is idle and the process can end without leaving a line torn.
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::console {

enum class Stream { Out, Err };

class Writer {
 public:
  struct Line {
    Stream stream;
    std::string text;  // ends in its newline
  };

  // Lines for `Stream::Out` go to outFd, lines for `Stream::Err` to errFd; the descriptors stay open
  // and blocking, this writer never changes their flags. `budget`: bytes of queued lines beyond which
  // async_write waits for room (a line longer than the budget is taken when the queue is empty).
  Writer(int outFd, int errFd, std::size_t budget);
  // Writes what is queued, then ends the thread. Tasks still waiting to put a line are not resumed.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Completes (on the handler's executor, never inside this call) once the line is written.
  template <typename Token>
  auto async_write(Stream s, std::string line, Token&& token) {
    std::vector<Line> lines;
    lines.push_back(Line{s, std::move(line)});
    return async_write_lines(std::move(lines), std::forward<Token>(token));
  }
  // The same for several lines, written in their order, with one completion once all are written.
  template <typename Token>
  auto async_write_lines(std::vector<Line> lines, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler, std::vector<Line> ls) { Enqueue(std::move(ls), Waiter::From(std::move(handler))); },
        token, std::move(lines));
  }

  void Put(Stream s, std::string line);
  void Write(Stream s, std::string line);

  // For a loop thread with lines whose write cannot block there: the writer has nothing queued or
  // being written, and each console takes them at once (a regular file or /dev/null; a pipe with
  // room for them, at most PIPE_BUF bytes). Then writes them, in order, before returning true, and
  // the caller goes on with no hop to the writer thread and back; otherwise false, lines untouched.
  bool WriteNow(std::vector<Line>& lines);

  // Completes once every line taken before the call has been written; with `finish`, no line is
  // taken any more from the call on.
  template <typename Token>
  auto async_drain(Token&& token, bool finish = false) {
    return boost::asio::async_initiate<Token, void()>(
        [this, finish](auto handler) {
          std::unique_lock lock(mutex_);
          if (finish) FinishLocked();
          WakeForWaiterLocked();
          if (done_ < taken_) {
            drainWaiters_.push_back(DrainWaiter{taken_, Waiter::From(std::move(handler))});
            return;
          }
          lock.unlock();
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, std::move(handler));
        },
        token);
  }
  void Drain();
  template <typename Token>
  auto async_finish(Token&& token) {
    return async_drain(std::forward<Token>(token), true);
  }
  void Finish();

  // Bytes of lines taken and not yet written.
  std::size_t Queued() const;

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_completion_executor work;  // keeps the handler's executor from running out of work
    template <typename Handler>
    static Waiter From(Handler h) {
      auto work = boost::asio::prefer(boost::asio::get_associated_executor(h),
                                      boost::asio::execution::outstanding_work.tracked);
      return Waiter{boost::asio::any_completion_handler<void()>(std::move(h)), std::move(work)};
    }
    void Complete();
  };
  struct PutWaiter {
    std::vector<Line> lines;
    std::size_t bytes;
    Waiter waiter;
  };
  struct DrainWaiter {
    std::uint64_t seq;
    Waiter waiter;
  };

  bool HasRoom(std::size_t size) const;        // mutex_ held
  void FinishLocked();                         // mutex_ held
  void WakeForWaiterLocked();                  // mutex_ held: lines wait for a writer that sleeps
  void Enqueue(std::vector<Line> lines, Waiter waiter);
  void TakeGroupLocked(std::vector<Line>& lines, Waiter waiter);  // mutex_ held
  struct Taken {
    std::uint64_t seq;  // the line's sequence number
    bool wake;          // the writer thread sleeps: notify work_ (once mutex_ is released)
  };
  Taken Take(Stream s, std::string line);  // mutex_ held
  void Run();
  template <typename Lines>
  void WriteBatch(Lines& batch);
  // How a console takes a write: at once whatever its size, at once when poll says so and the
  // write is at most PIPE_BUF bytes, or maybe not at once (a terminal, a socket).
  enum class Kind : std::uint8_t { NeverBlocks, Pipe, MayBlock };
  static Kind KindOf(int fd);
  bool TakesAtOnce(Stream s, std::size_t bytes) const;
  // The drain waiters whose lines are written by now.
  void WrittenLocked(std::uint64_t last, std::vector<Waiter>& resumed);

  const int outFd_;
  const int errFd_;
  const Kind outKind_;
  const Kind errKind_;
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable work_;     // the writer thread waits for lines or the end
  std::condition_variable written_;  // Write and Drain wait for their lines
  std::deque<Line> queue_;           // taken, not yet handed to the writer thread
  std::size_t queued_ = 0;           // bytes taken and not written (queue_ and the batch being written)
  std::uint64_t taken_ = 0;          // sequence number of the last line taken
  std::uint64_t done_ = 0;           // sequence number of the last line written
  std::deque<PutWaiter> putWaiters_;
  std::deque<DrainWaiter> drainWaiters_;  // by sequence number: writes and drains that wait
  std::deque<Waiter> dropped_;  // waiting to put when the writer finished: to be resumed
  bool writerWaits_ = false;  // the writer thread sleeps on work_
  bool busy_ = false;         // lines are being written, by the writer thread or by WriteNow
  bool stopping_ = false;
  bool finished_ = false;  // lines are dropped from now on
  std::thread thread_;
};

// The process's writer, on descriptors 1 and 2, started on first use and never destroyed: lines still
// queued when the process exits normally are written by an exit handler (Drain). Code that ends the
// process otherwise drains first.
Writer& ProcessWriter();

}  // namespace platform::console
