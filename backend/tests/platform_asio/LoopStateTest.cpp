#include "platform/LoopState.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/BufferStock.hpp"
#include "platform/CachedService.hpp"

namespace asio = boost::asio;
using platform::LoopState;

namespace {

// A part that records its end in a list the test holds.
std::vector<std::string>* ended = nullptr;
template <int N>
struct Probe {
  int uses = 0;
  ~Probe() {
    if (ended) ended->push_back("probe" + std::to_string(N));
  }
};

}  // namespace

// The current state is the loop's inside a scope (nested scopes included) and the thread's own
// outside one; another thread has its own.
TEST(LoopState, CurrentIsTheScopedLoopElseTheThreadsOwn) {
  LoopState& own = LoopState::Current();
  EXPECT_EQ(&LoopState::Current(), &own);
  EXPECT_EQ(LoopState::CurrentIfAny(), &own);
  LoopState a, b;
  {
    LoopState::Scope inA(a);
    EXPECT_EQ(&LoopState::Current(), &a);
    {
      LoopState::Scope inB(b);
      EXPECT_EQ(&LoopState::Current(), &b);
    }
    EXPECT_EQ(&LoopState::Current(), &a);
  }
  EXPECT_EQ(&LoopState::Current(), &own);

  LoopState* other = nullptr;
  std::thread([&] { other = &LoopState::Current(); }).join();
  EXPECT_NE(other, &own);
  EXPECT_NE(other, nullptr);
}

// Each kind of part is one object per state, made at its first use; parts go with their state,
// the newest first, and a thread's own state goes as the thread ends.
TEST(LoopState, PartsArePerStateAndGoWithIt) {
  std::vector<std::string> log;
  ended = &log;
  {
    LoopState a, b;
    a.Part<Probe<1>>().uses = 1;
    a.Part<Probe<2>>().uses = 2;
    EXPECT_EQ(a.Part<Probe<1>>().uses, 1);
    EXPECT_EQ(a.Part<Probe<2>>().uses, 2);
    EXPECT_EQ(b.Part<Probe<1>>().uses, 0);
    EXPECT_NE(&a.Part<Probe<1>>(), &b.Part<Probe<1>>());
    EXPECT_TRUE(log.empty());
    // b goes first (declared later), then the parts of a, the newest first.
  }
  EXPECT_EQ(log, (std::vector<std::string>{"probe1", "probe2", "probe1"}));

  log.clear();
  std::thread([] { LoopState::Current().Part<Probe<3>>().uses = 3; }).join();
  EXPECT_EQ(log, (std::vector<std::string>{"probe3"}));
  ended = nullptr;
}

// The stock hands back the buffers given to it, at most `keep` per size, each size apart.
TEST(LoopState, BufferStockKeepsSparesBySize) {
  struct Case {
    const char* what;
    std::size_t gives;  // buffers of 100 bytes given back
    std::size_t keep;
  } cases[] = {
      {"none kept", 2, 0},
      {"all kept", 2, 4},
      {"beyond keep freed", 5, 3},
  };
  for (const Case& c : cases) {
    platform::BufferStock stock;
    std::vector<std::unique_ptr<char[]>> held;
    for (std::size_t i = 0; i < c.gives; ++i) held.push_back(stock.Take(100));
    std::vector<char*> given;
    for (auto& buf : held) {
      given.push_back(buf.get());
      stock.Give(std::move(buf), 100, c.keep);
    }
    const auto isGiven = [&](const std::unique_ptr<char[]>& b) {
      return std::find(given.begin(), given.end(), b.get()) != given.end();
    };
    // Another size is not taken from them (a size apart from the allocator's, so that a freed one
    // is not handed out again by it either).
    auto other = stock.Take(4000);
    EXPECT_FALSE(isGiven(other)) << c.what;
    // The kept ones come first, the last given first.
    const std::size_t kept = std::min(c.gives, c.keep);
    for (std::size_t i = 0; i < kept; ++i) {
      auto again = stock.Take(100);
      EXPECT_EQ(again.get(), given[kept - 1 - i]) << c.what;
      held.push_back(std::move(again));
    }
  }
}

// TakeBuffer and GiveBuffer use the current loop's stock: a buffer given back on one loop is taken
// again there, not on another.
TEST(LoopState, BuffersGoBackToTheCurrentLoop) {
  LoopState a, b;
  char* given = nullptr;
  {
    LoopState::Scope inA(a);
    auto buf = platform::TakeBuffer(4096);
    given = buf.get();
    platform::GiveBuffer(std::move(buf), 4096, 1);
  }
  {
    LoopState::Scope inB(b);
    auto buf = platform::TakeBuffer(4096);
    EXPECT_NE(buf.get(), given);
    platform::GiveBuffer(std::move(buf), 4096, 1);
  }
  LoopState::Scope inA(a);
  auto again = platform::TakeBuffer(4096);
  EXPECT_EQ(again.get(), given);
}

namespace {

// Gives a buffer back from a destructor that runs after the thread's own state has gone.
struct LateGiver {
  std::unique_ptr<char[]> buf;
  ~LateGiver() { platform::GiveBuffer(std::move(buf), 512, 4); }
};

}  // namespace

// A buffer given back as the thread ends, after its own state, is freed rather than kept in a
// state that is gone (ASan reports the leak or the use after free otherwise).
TEST(LoopState, BufferGivenBackAfterTheThreadsStateIsFreed) {
  std::thread([] {
    thread_local LateGiver late;  // made before the thread's own state: destroyed after it
    late.buf = std::make_unique<char[]>(512);
    platform::GiveBuffer(platform::TakeBuffer(512), 512, 4);
  }).join();
}

// As a server does: the loop's thread runs it with the loop's state current and ends; the
// connections still waiting on its io_context are destroyed later, on another thread, before the
// state. What they give back then stays sound.
TEST(LoopState, ConnectionsDestroyedAfterTheirLoopsThread) {
  struct Loop {
    LoopState state;
    asio::io_context ctx;
  };
  auto loop = std::make_unique<Loop>();
  struct Waiter {
    std::unique_ptr<char[]> buf = platform::TakeBuffer(1024);
    ~Waiter() { platform::GiveBuffer(std::move(buf), 1024, 8); }
  };
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::thread runner([&] {
    LoopState::Scope running(loop->state);
    for (int i = 0; i < 4; ++i) {
      asio::post(loop->ctx, [&, i] {
        auto t = std::make_unique<asio::steady_timer>(loop->ctx, std::chrono::hours(1));
        t->async_wait([w = std::make_shared<Waiter>()](auto) {});
        timers.push_back(std::move(t));
        if (i == 3) loop->ctx.stop();
      });
    }
    loop->ctx.run();
  });
  runner.join();
  timers.clear();  // cancels: the handlers, and their buffers, wait in the context
  loop.reset();
}

namespace {

struct Counter : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit Counter(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};

}  // namespace

// The cached service is the one use_service gives: per context, per loop, and for a new context
// made where a destroyed one was.
TEST(LoopState, CachedServiceIsTheContextsOwn) {
  std::optional<asio::io_context> first(std::in_place);
  asio::io_context second;
  LoopState a, b;
  for (int round = 0; round < 3; ++round) {
    for (LoopState* s : {&a, &b}) {
      LoopState::Scope in(*s);
      EXPECT_EQ(&platform::CachedService<Counter>(*first), &asio::use_service<Counter>(*first)) << round;
      EXPECT_EQ(&platform::CachedService<Counter>(second), &asio::use_service<Counter>(second)) << round;
      EXPECT_EQ(&platform::CachedService<Counter>(*first), &asio::use_service<Counter>(*first)) << round;
    }
    first.reset();
    first.emplace();  // often at the same address
  }
}
