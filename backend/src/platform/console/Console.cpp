#include "platform/console/Console.hpp"

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>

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

std::string ErrLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

// Whether this thread's loop has a wake-up of the writer queued behind its current turn.
thread_local bool wakeQueued = false;

// Wakes the writer once the loop running this task has done its current turn, so that the lines
// the loop's connections print in one turn are taken in one wake-up. A task on an executor that is
// not a loop running on this thread (there is none today) wakes it at once.
void WakeAfterThisTurn(const boost::asio::any_io_executor& ex) {
  const auto* loop = ex.target<boost::asio::io_context::executor_type>();
  if (!loop || !loop->running_in_this_thread()) {
    ProcessWriter().Wake();
    return;
  }
  if (wakeQueued) return;
  try {
    boost::asio::post(*loop, [] {
      wakeQueued = false;
      ProcessWriter().Wake();
    });
  } catch (...) {  // no memory for the handler: wake it now
    ProcessWriter().Wake();
    return;
  }
  wakeQueued = true;  // a post never runs its handler inside the call
}

boost::asio::awaitable<void> Put(Stream s, std::string line) {
  Writer& w = ProcessWriter();
  bool wake = false;
  if (w.TryPutLater(s, line, wake)) {  // room at once: no suspension
    if (wake) WakeAfterThisTurn(co_await boost::asio::this_coro::executor);
    co_return;
  }
  co_await w.async_put(s, std::move(line), boost::asio::use_awaitable);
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

boost::asio::awaitable<void> DrainAsync() {
  return ProcessWriter().async_drain(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> FinishAsync() {
  return ProcessWriter().async_finish(boost::asio::use_awaitable);
}

void Drain() { ProcessWriter().Drain(); }

}  // namespace platform::console
