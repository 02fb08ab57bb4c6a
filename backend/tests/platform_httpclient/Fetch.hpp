#pragma once
// Runs one request on a fresh io_context of the calling thread, bounded in time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "platform/httpclient/Client.hpp"

namespace platform::httpclient {

inline Response Fetch(Client& client, Request request) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto f = asio::co_spawn(
      io, [&]() -> asio::awaitable<Response> { co_return co_await client.Do(std::move(request), asio::use_awaitable); },
      asio::use_future);
  io.run_for(std::chrono::seconds(60));
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    Response r;
    r.error = "test: no completion";
    return r;
  }
  return f.get();
}

}  // namespace platform::httpclient
