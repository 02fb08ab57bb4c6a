#include "platform/console/Writer.hpp"

#include <fcntl.h>
#include <limits.h>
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
                co_await writer.async_write(t % 2 ? Stream::Err : Stream::Out, TaskLine(t, n, pad), asio::use_awaitable);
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

TEST_F(ConsoleWriter, ConsoleNotReadHoldsOnlyThePrintingTasksWithinTheBudget) {
  Pipe out;
  out.Fill();  // nobody reads: the writer thread's next write blocks
  constexpr std::size_t kBudget = 2048;
  constexpr int kTasks = 10, kLines = 10;
  Writer writer(out.w, out.w, kBudget);
  asio::io_context ctx;

  std::atomic<int> printed{0};
  std::size_t mostQueued = 0;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        ctx,
        [&, t]() -> asio::awaitable<void> {
          for (int n = 0; n < kLines; ++n) {
            co_await writer.async_write(Stream::Out, TaskLine(t, n, 100), asio::use_awaitable);
            ++printed;
          }
        },
        asio::detached);
  }

  // Another task of the same loop keeps its pace while the printers wait.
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
  EXPECT_EQ(printed.load(), 0) << "a task went on before its line was written";
  EXPECT_GT(mostQueued, 0u);
  EXPECT_LE(mostQueued, kBudget) << "lines were taken past the budget";

  // Read again: the waiting tasks resume and every line comes out whole, in each task's order.
  auto text = std::async(std::launch::async, [&] { return out.ReadLines(kTasks * kLines); });
  ctx.restart();
  ctx.run_for(5s);
  EXPECT_EQ(printed.load(), kTasks * kLines);
  writer.Drain();
  ExpectWholeAndOrdered(SplitLines(text.get()), kTasks, kLines);
}

// A task that awaits its line finds it in the pipe: written, not merely queued.
TEST_F(ConsoleWriter, AWriteCompletesOnceItsLinesAreInThePipe) {
  Pipe out, err;
  Writer writer(out.w, err.w, 1 << 16);
  ::fcntl(out.r, F_SETFL, O_NONBLOCK);
  ::fcntl(err.r, F_SETFL, O_NONBLOCK);
  asio::io_context ctx;
  std::vector<std::string> seen;
  auto readNow = [](int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int n = 0; n < 200; ++n) {
          co_await writer.async_write(n % 3 ? Stream::Out : Stream::Err, "line " + std::to_string(n) + "\n",
                                      asio::use_awaitable);
          seen.push_back(readNow(n % 3 ? out.r : err.r));
        }
        std::vector<Writer::Line> lines = {{Stream::Out, "a\n"}, {Stream::Err, "b\n"}, {Stream::Out, "c\n"}};
        co_await writer.async_write_lines(std::move(lines), asio::use_awaitable);
        seen.push_back(readNow(out.r) + "|" + readNow(err.r));
      },
      asio::detached);
  ctx.run_for(10s);
  ASSERT_EQ(seen.size(), 201u);
  for (int n = 0; n < 200; ++n) EXPECT_EQ(seen[n], "line " + std::to_string(n) + "\n");
  EXPECT_EQ(seen[200], "a\nc\n|b\n");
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
          co_await writer.async_write(Stream::Out, TaskLine(0, n, 40), asio::use_awaitable);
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
  constexpr int kTasks = 20;
  Writer writer(out.w, out.w, 256);
  asio::io_context ctx;
  int printed = 0;
  bool finished = false;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        ctx,
        [&, t]() -> asio::awaitable<void> {
          co_await writer.async_write(Stream::Out, TaskLine(t, 0, 100), asio::use_awaitable);
          ++printed;
        },
        asio::detached);
  }
  ctx.run_for(50ms);
  // The budget takes two lines; the others wait for room, and no task goes on before its line is out.
  ASSERT_EQ(printed, 0);
  const std::size_t taken = writer.Queued() / TaskLine(0, 0, 100).size();
  ASSERT_EQ(taken, 2u);
  // Finished before the pipe is read again: the waiting lines are dropped, not written.
  writer.async_finish(asio::bind_executor(ctx, [&] { finished = true; }));
  auto text = std::async(std::launch::async, [&] { return out.ReadLines(taken); });
  ctx.restart();
  ctx.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(printed, kTasks);  // resumed: the taken lines written, the others dropped
  writer.Put(Stream::Out, "dropped\n");
  EXPECT_EQ(writer.Queued(), 0u);
  std::vector<std::string> lines = SplitLines(text.get());
  EXPECT_EQ(lines.size(), taken);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i] + "\n", TaskLine(static_cast<int>(i), 0, 100));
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
      {"Put", [&](std::string line) { writer.Put(Stream::Out, std::move(line)); }},
      {"async_write", [&](std::string line) {
         std::promise<void> written;
         writer.async_write(Stream::Out, std::move(line), asio::bind_executor(ctx, [&] { written.set_value(); }));
         written.get_future().wait();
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

// WriteNow writes on the caller's thread only when that cannot block and cannot overtake: a pipe
// with room, nothing queued before; otherwise it leaves the lines to the writer thread.
TEST_F(ConsoleWriter, WriteNowOnlyWhenTheConsoleTakesTheLinesAtOnceAndNothingWaitsBefore) {
  auto lines = [](std::initializer_list<const char*> texts, Stream s = Stream::Out) {
    std::vector<Writer::Line> v;
    for (const char* t : texts) v.push_back(Writer::Line{s, t});
    return v;
  };
  auto readNow = [](int fd) {
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  {
    Pipe out, err;
    ::fcntl(out.r, F_SETFL, O_NONBLOCK);
    Writer writer(out.w, err.w, 1 << 16);
    auto v = lines({"a\n", "b\n"});
    EXPECT_TRUE(writer.WriteNow(v));
    EXPECT_EQ(readNow(out.r), "a\nb\n") << "written before WriteNow returned";
    // Both streams on pipes in one batch: left to the writer thread.
    std::vector<Writer::Line> both = {{Stream::Out, "c\n"}, {Stream::Err, "d\n"}};
    EXPECT_FALSE(writer.WriteNow(both));
    EXPECT_EQ(both[1].text, "d\n") << "untouched";
    // More than a pipe takes whole: left to the writer thread.
    std::vector<Writer::Line> big = {{Stream::Out, std::string(PIPE_BUF, 'x') + "\n"}};
    EXPECT_FALSE(writer.WriteNow(big));
  }
  {
    // A full pipe, and a line queued before: neither is written on the caller's thread.
    Pipe out;
    out.Fill();
    Writer writer(out.w, out.w, 1 << 16);
    auto v = lines({"late\n"});
    EXPECT_FALSE(writer.WriteNow(v));
    writer.Put(Stream::Out, "queued\n");
    auto text = std::async(std::launch::async, [&] { return out.ReadLines(1); });
    EXPECT_EQ(text.get(), "queued\n");
    writer.Drain();
  }
  {
    // /dev/null takes anything at once.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    {
      Writer writer(null, null, 16);
      std::vector<Writer::Line> mixed = {{Stream::Out, std::string(100000, 'y') + "\n"}, {Stream::Err, "e\n"}};
      EXPECT_TRUE(writer.WriteNow(mixed));
      EXPECT_EQ(writer.Queued(), 0u);
    }
    ::close(null);
  }
}
