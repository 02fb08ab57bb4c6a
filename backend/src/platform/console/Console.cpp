#include "platform/console/Console.hpp"

#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/console/Writer.hpp"

namespace platform::console {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// An empty operand still gets its blank: "a", "", "b" gives two blanks between a and b.
std::string Join(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (auto op : operands) {
    if (!first) line.push_back(' ');
    line.append(op);
    first = false;
  }
  return line;
}

namespace {

std::string OutLine(std::initializer_list<std::string_view> operands) {
  std::string line = Join(operands);
  line.push_back('\n');
  return line;
}

}  // namespace

std::string LogLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

std::string ErrLine(std::string_view message) { return LogLine(message); }

// The lines that the tasks of this thread's loop print in one turn, and those tasks: handed to the
// writer together once the turn is done, in one wake-up of the writer, and resumed together once
// the lines are written, with one handler posted back to the loop.
// Per thread rather than in the loop's state: a turn is what one thread runs before the handler it
// posted comes up, so it belongs to the thread that runs it; it names its loop itself (`loop`), and
// a task of another io_context run on the same thread waits for its own line (see Put).
struct Turn {
  std::vector<Writer::Line> lines;
  std::vector<boost::asio::any_completion_handler<void()>> tasks;
  const boost::asio::io_context* loop = nullptr;  // whose turn it is, while lines wait
  // Room kept from one turn to the next (a turn's vectors come back once its tasks are resumed).
  std::vector<Writer::Line> spareLines;
  std::vector<boost::asio::any_completion_handler<void()>> spareTasks;
};
thread_local Turn turn;

// Resumes the tasks of one turn, on their loop, once their lines are written.
struct Resume {
  std::vector<boost::asio::any_completion_handler<void()>> tasks;
  void operator()() {
    auto ready = std::move(tasks);
    for (auto& task : ready) std::move(task)();
    ready.clear();
    if (turn.spareTasks.capacity() < ready.capacity()) turn.spareTasks = std::move(ready);
  }
};

void HandOverTurn(boost::asio::io_context::executor_type loop) {
  std::vector<Writer::Line> lines = std::move(turn.lines);
  std::vector<boost::asio::any_completion_handler<void()>> tasks = std::move(turn.tasks);
  turn.lines = std::move(turn.spareLines);
  turn.tasks = std::move(turn.spareTasks);
  turn.spareLines = std::vector<Writer::Line>();
  turn.spareTasks = std::vector<boost::asio::any_completion_handler<void()>>();
  turn.loop = nullptr;
  if (ProcessWriter().WriteNow(lines)) {
    // Written on this thread: the tasks go on at once.
    lines.clear();
    if (turn.spareLines.capacity() < lines.capacity()) turn.spareLines = std::move(lines);
    Resume{std::move(tasks)}();
    return;
  }
  ProcessWriter().async_write_lines(std::move(lines), boost::asio::bind_executor(loop, Resume{std::move(tasks)}));
}

// Queues the line of a task of the loop running on this thread, to be handed over once the loop
// has done its current turn.
template <typename Handler>
void QueueForTurn(boost::asio::io_context::executor_type loop, Stream s, std::string line, Handler handler) {
  const bool first = turn.lines.empty();
  turn.lines.push_back(Writer::Line{s, std::move(line)});
  try {
    // The task's handler is held from the loop's recycled blocks: no allocation per line.
    turn.tasks.emplace_back(
        boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(), std::move(handler)));
  } catch (...) {
    turn.lines.pop_back();
    throw;
  }
  if (!first) return;
  turn.loop = &loop.context();
  try {
    boost::asio::post(loop, [loop] { HandOverTurn(loop); });
  } catch (...) {  // no memory for the handler: hand the lines over now
    HandOverTurn(loop);
  }
}

boost::asio::awaitable<void> Put(Stream s, std::string line) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto* loop = executor.target<boost::asio::io_context::executor_type>();
  // A task on an executor that is not a loop running on this thread (there is none today), or on
  // another loop than the one whose lines wait on this thread, waits for its own line alone.
  if (!loop || !loop->running_in_this_thread() || (turn.loop && turn.loop != &loop->context())) {
    co_await ProcessWriter().async_write(s, std::move(line), boost::asio::use_awaitable);
    co_return;
  }
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) { QueueForTurn(*loop, s, std::move(line), std::move(handler)); }, boost::asio::use_awaitable);
}

}  // namespace

void Println(std::initializer_list<std::string_view> operands) { ProcessWriter().Write(Stream::Out, OutLine(operands)); }

boost::asio::awaitable<void> PrintlnLineAsync(std::string line) {
  line.push_back('\n');
  return Put(Stream::Out, std::move(line));
}

void PrintlnQueued(std::initializer_list<std::string_view> operands) {
  ProcessWriter().Put(Stream::Out, OutLine(operands));
}

std::string LogPrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  // tm counts years from 1900 and months from 0: 126 and 11 print as 2026/12.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view message) { ProcessWriter().Write(Stream::Err, ErrLine(message)); }

boost::asio::awaitable<void> LogAsync(std::string_view message) {
  // The prefix tells when the event happened, not when the line got its turn.
  return Put(Stream::Err, ErrLine(message));
}

void LogQueued(std::string_view message) { ProcessWriter().Put(Stream::Err, ErrLine(message)); }

boost::asio::awaitable<void> FinishAsync() {
  return ProcessWriter().async_finish(boost::asio::use_awaitable);
}

void Drain() { ProcessWriter().Drain(); }

}  // namespace platform::console
