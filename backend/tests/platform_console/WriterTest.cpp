#include "platform/console/Writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using platform::console::Stream;
using platform::console::Writer;
using namespace std::chrono_literals;

namespace {

// A pipe whose read end the test drains when it chooses: the writer's console.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Fills the pipe so that the next write blocks (the write end stays blocking for the writer).
  void Fill() {
    int flags = ::fcntl(w, F_GETFL);
    ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (::write(w, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(w, F_SETFL, flags);
  }
  // Reads until the text holds `lines` newlines, skipping the filler ('x') bytes.
  std::string ReadLines(std::size_t lines) {
    std::string text;
    std::size_t seen = 0;
    char buf[65536];
    while (seen < lines) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'x' && (text.empty() || text.back() == '\n')) continue;
        text.push_back(buf[i]);
        if (buf[i] == '\n') ++seen;
      }
    }
    return text;
  }
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "task N line M" plus padding that makes a torn line visible.
std::string TaskLine(int task, int n, std::size_t pad) {
  return "task " + std::to_string(task) + " line " + std::to_string(n) + " " + std::string(pad, 'a' + task % 26) +
         " end\n";
}

// Checks that every line is whole and that each task's lines come in the order it printed them.
void ExpectWholeAndOrdered(const std::vector<std::string>& lines, int tasks, int perTask) {
  std::map<int, int> next;
  for (const std::string& line : lines) {
    int task = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "task %d line %d", &task, &n), 2) << line;
    std::string whole = TaskLine(task, n, line.size() - TaskLine(task, n, 0).size() + 1);
    ASSERT_EQ(line + "\n", whole) << "torn line";
    EXPECT_EQ(n, next[task]++) << "task " << task << " out of order";
  }
  ASSERT_EQ(next.size(), static_cast<std::size_t>(tasks));
  for (auto& [task, count] : next) EXPECT_EQ(count, perTask) << "task " << task;
}

class ConsoleWriter : public testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ConsoleWriter, LinesOfConcurrentTasksComeOutWholeAndInEachTasksOrder) {
  // Long and short lines, both streams, two loop threads, a budget small enough that tasks wait.
  struct Case {
    std::size_t pad;
    std::size_t budget;
  };
  for (Case c : {Case{10, 1 << 20}, Case{5000, 8192}, Case{100000, 4096}}) {
    SCOPED_TRACE("pad " + std::to_string(c.pad) + " budget " + std::to_string(c.budget));
    Pipe out, err;
    constexpr int kTasks = 8, kLines = 40;
    auto outText = std::async(std::launch::async, [&] { return out.ReadLines(kTasks / 2 * kLines); });
    auto errText = std::async(std::launch::async, [&] { return err.ReadLines(kTasks / 2 * kLines); });
    {
      Writer writer(out.w, err.w, c.budget);
      asio::io_context ctx;
      for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            ctx,
            [&writer, t, pad = c.pad]() -> asio::awaitable<void> {
              for (int n = 0; n < kLines; ++n) {
                co_await writer.async_put(t % 2 ? Stream::Err : Stream::Out, TaskLine(t, n, pad), asio::use_awaitable);
              }
            },
            asio::detached);
      }
      std::thread second([&] { ctx.run(); });
      ctx.run();
      second.join();
      writer.Drain();
    }
    ExpectWholeAndOrdered(SplitLines(outText.get()), kTasks / 2, kLines);
    ExpectWholeAndOrdered(SplitLines(errText.get()), kTasks / 2, kLines);
  }
}

TEST_F(ConsoleWriter, ConsoleNotReadHoldsOnlyThePrintingTaskWithinTheBudget) {
  Pipe out;
  out.Fill();  // nobody reads: the writer thread's next write blocks
  constexpr std::size_t kBudget = 2048;
  Writer writer(out.w, out.w, kBudget);
  asio::io_context ctx;

  std::atomic<int> printed{0};
  std::size_t mostQueued = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int n = 0; n < 100; ++n) {
          co_await writer.async_put(Stream::Out, TaskLine(0, n, 100), asio::use_awaitable);
          ++printed;
        }
      },
      asio::detached);

  // Another task of the same loop keeps its pace while the printer waits.
  int ticks = 0;
  asio::steady_timer timer(ctx);
  std::function<void()> tick = [&] {
    timer.expires_after(1ms);
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      mostQueued = std::max(mostQueued, writer.Queued());
      if (++ticks < 50) return tick();
      ctx.stop();
    });
  };
  tick();
  ctx.run_for(20s);  // a held loop would never get its 50 ticks
  EXPECT_EQ(ticks, 50) << "the loop was held";
  EXPECT_LT(printed.load(), 100) << "lines were taken past the budget";
  EXPECT_GT(printed.load(), 0);
  EXPECT_LE(mostQueued, kBudget);

  // Read again: the waiting task resumes and every line comes out whole, in order.
  auto text = std::async(std::launch::async, [&] { return out.ReadLines(100); });
  ctx.restart();
  ctx.run_for(5s);
  EXPECT_EQ(printed.load(), 100);
  writer.Drain();
  ExpectWholeAndOrdered(SplitLines(text.get()), 1, 100);
}

TEST_F(ConsoleWriter, QueuedLinesNeverWaitAndDrainWaitsForThemAll) {
  Pipe out, err;
  out.Fill();
  constexpr std::size_t kBudget = 64;
  Writer writer(out.w, err.w, kBudget);
  // Past the budget and with a stuck console, Put returns at once.
  for (int n = 0; n < 20; ++n) writer.Put(n % 2 ? Stream::Err : Stream::Out, TaskLine(n % 2, n / 2, 50));
  EXPECT_GT(writer.Queued(), kBudget);

  asio::io_context ctx;
  bool drained = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await writer.async_drain(asio::use_awaitable);
        drained = true;
      },
      asio::detached);
  ctx.run_for(50ms);
  EXPECT_FALSE(drained);

  auto outText = std::async(std::launch::async, [&] { return out.ReadLines(10); });
  auto errText = std::async(std::launch::async, [&] { return err.ReadLines(10); });
  ctx.restart();
  ctx.run_for(5s);
  EXPECT_TRUE(drained);
  EXPECT_EQ(writer.Queued(), 0u);
  ExpectWholeAndOrdered(SplitLines(outText.get()), 1, 10);
  ExpectWholeAndOrdered(SplitLines(errText.get()), 1, 10);
}

TEST_F(ConsoleWriter, WriteReturnsOnceItsLineAndThoseBeforeItAreWritten) {
  Pipe out;
  Writer writer(out.w, out.w, 1 << 16);
  writer.Put(Stream::Out, "first\n");
  writer.Write(Stream::Err, "second\n");
  // Both are in the pipe already: a non-blocking read finds them.
  ::fcntl(out.r, F_SETFL, O_NONBLOCK);
  char buf[64];
  ssize_t n = ::read(out.r, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "first\nsecond\n");
}

TEST_F(ConsoleWriter, ClosedConsoleDropsLinesWithoutHolding) {
  Pipe out;
  ::close(out.r);
  out.r = -1;
  Writer writer(out.w, out.w, 16);
  asio::io_context ctx;
  int printed = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int n = 0; n < 50; ++n) {
          co_await writer.async_put(Stream::Out, TaskLine(0, n, 40), asio::use_awaitable);
          ++printed;
        }
        co_await writer.async_drain(asio::use_awaitable);
      },
      asio::detached);
  ctx.run_for(5s);
  EXPECT_EQ(printed, 50);
  EXPECT_EQ(writer.Queued(), 0u);
}

}  // namespace

namespace {

TEST_F(ConsoleWriter, FinishWritesWhatWasTakenResumesTheWaitersAndDropsTheRest) {
  Pipe out;
  out.Fill();
  Writer writer(out.w, out.w, 256);
  asio::io_context ctx;
  int printed = 0;
  bool finished = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int n = 0; n < 20; ++n) {
          co_await writer.async_put(Stream::Out, TaskLine(0, n, 100), asio::use_awaitable);
          ++printed;
        }
      },
      asio::detached);
  ctx.run_for(50ms);
  // Each completion comes once its line was taken; one more may be taken with its task not yet resumed.
  const int taken = printed;
  ASSERT_LT(printed, 20);
  ASSERT_GT(printed, 0);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await writer.async_finish(asio::use_awaitable);
        finished = true;
      },
      asio::detached);
  auto text = std::async(std::launch::async, [&] { return out.ReadLines(static_cast<std::size_t>(taken)); });
  ctx.restart();
  ctx.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(printed, 20);  // resumed, their lines dropped
  writer.Put(Stream::Out, "dropped\n");
  EXPECT_EQ(writer.Queued(), 0u);
  std::vector<std::string> lines = SplitLines(text.get());
  ExpectWholeAndOrdered(lines, 1, static_cast<int>(lines.size()));
  EXPECT_GE(lines.size(), static_cast<std::size_t>(taken));
  EXPECT_LE(lines.size(), static_cast<std::size_t>(taken + 1));
}

}  // namespace

// Each way in wakes the writer when it sleeps with nothing queued: one line at a time, each put only
// once the one before it has come out and the writer has had time to go back to sleep, from a thread
// of its own as the loops put theirs. A lost wake-up leaves a line unwritten until the next one.
TEST_F(ConsoleWriter, EveryWayInWakesTheSleepingWriter) {
  Pipe out;
  Writer writer(out.w, out.w, 1 << 16);
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread loop([&] { ctx.run(); });
  struct Join {  // also when an assertion ends the test early
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    std::thread& loop;
    ~Join() {
      work.reset();
      loop.join();
    }
  } join{work, loop};
  struct Way {
    const char* name;
    std::function<void(std::string)> put;
  };
  const std::vector<Way> ways = {
      {"TryPut", [&](std::string line) { EXPECT_TRUE(writer.TryPut(Stream::Out, line)); }},
      {"Put", [&](std::string line) { writer.Put(Stream::Out, std::move(line)); }},
      {"async_put", [&](std::string line) {
         std::promise<void> taken;
         writer.async_put(Stream::Out, std::move(line), asio::bind_executor(ctx, [&] { taken.set_value(); }));
         taken.get_future().wait();
       }},
      {"Write", [&](std::string line) { writer.Write(Stream::Out, std::move(line)); }},
  };
  for (const Way& way : ways) {
    for (int n = 0; n < 3; ++n) {
      std::this_thread::sleep_for(20ms);  // the writer has written the last line and sleeps again
      std::string line = std::string(way.name) + " " + std::to_string(n) + "\n";
      std::thread([&] { way.put(line); }).join();
      pollfd p{out.r, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << way.name << ": the line was not written";
      char buf[64];
      ssize_t got = ::read(out.r, buf, sizeof buf);
      ASSERT_GT(got, 0);
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), line);
    }
  }
}

// A line put with TryPutLater leaves the sleeping writer asleep until its caller's Wake(); whoever
// waits for lines to be written wakes the writer itself, since the Wake() may never come (a loop
// that stops before its turn ends).
TEST_F(ConsoleWriter, LinePutLaterWaitsForWakeOrForWhoeverWaitsForIt) {
  struct Way {
    const char* name;
    std::function<void(Writer&)> call;
  };
  const std::vector<Way> ways = {
      {"Wake", [](Writer& w) { w.Wake(); }},
      {"Drain", [](Writer& w) { w.Drain(); }},
      {"Finish", [](Writer& w) { w.Finish(); }},
      {"async_drain", [](Writer& w) {
         asio::io_context ctx;
         bool drained = false;
         w.async_drain(asio::bind_executor(ctx, [&] { drained = true; }));
         while (!drained) ctx.run_for(10ms);
       }},
  };
  for (const Way& way : ways) {
    Pipe out;
    Writer writer(out.w, out.w, 1 << 16);
    std::this_thread::sleep_for(20ms);  // the writer sleeps
    const std::string expected = std::string(way.name) + "\n";
    std::string line = expected;
    bool wake = false;
    ASSERT_TRUE(writer.TryPutLater(Stream::Out, line, wake));
    EXPECT_TRUE(wake) << way.name;
    pollfd p{out.r, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << way.name << ": written before any wake-up";
    std::thread caller([&] { way.call(writer); });
    const int ready = ::poll(&p, 1, 5000);
    if (ready != 1) writer.Wake();  // let a caller that waits for nothing return
    caller.join();
    ASSERT_EQ(ready, 1) << way.name << ": the line was not written";
    char buf[64];
    ssize_t got = ::read(out.r, buf, sizeof buf);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), expected) << way.name;
  }
}
