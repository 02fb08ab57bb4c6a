#pragma once
// The tests' loop: one io_context run by a thread of its own for the whole test program, as a
// server's loop thread runs it. The client keeps its connections per loop, so requests made one
// after the other through Fetch share them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "platform/httpclient/Client.hpp"

namespace platform::httpclient {

class TestLoop {
 public:
  static boost::asio::io_context& Get() {
    static TestLoop loop;
    return loop.io_;
  }
  ~TestLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  TestLoop() : thread_([this] { io_.run(); }) {}
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

// Runs one request on the tests' loop and waits for it, bounded in time.
inline Response Fetch(Client& client, Request request) {
  namespace asio = boost::asio;
  auto f = asio::co_spawn(
      TestLoop::Get(),
      [&]() -> asio::awaitable<Response> { co_return co_await client.Do(std::move(request), asio::use_awaitable); },
      asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    Response r;
    r.error = "test: no completion";
    return r;
  }
  return f.get();
}

}  // namespace platform::httpclient
