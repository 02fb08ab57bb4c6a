// Relay throughput driver: keeps C BackEndRequest calls in flight for a given time against one
// backend URL and reports relays per second, the process's CPU time per relay and latencies.
//
//   relay_driver FACE_URL FACE_PORT CONTROLLER CONCURRENCY SECONDS [LOOP_THREADS]
//
// RELAY_COUNT=N makes each call chain stop after N relays instead (a fixed amount of work, for
// instruction counts under callgrind). RELAY_PATH=libcurl sends the requests through libcurl, and
// RELAY_PATH=own through the loop's own HTTP/1.1 connections, with the HTTP client alone (no JSON
// reading); without RELAY_PATH the calls are BackEndRequest's, as the gateway makes them.
//
// The calls are spread over LOOP_THREADS io_contexts (one thread each, like the server's loops);
// each call starts and completes on its own loop, where the HTTP client keeps that loop's
// connections. GET is used, so nothing is printed per call.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/Client.hpp"
#include "utils/BackEndRequest.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Totals {
  std::mutex mu;
  std::vector<double> latenciesMs;
  long errors = 0;
  std::string firstError;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s FACE_URL FACE_PORT CONTROLLER CONCURRENCY SECONDS [LOOP_THREADS]\n", argv[0]);
    return 2;
  }
  const std::string faceUrl = argv[1], facePort = argv[2], controller = argv[3];
  const int concurrency = std::max(1, std::atoi(argv[4]));
  const double seconds = std::atof(argv[5]);
  const int loops = std::max(1, std::min(concurrency, argc > 6 ? std::atoi(argv[6]) : 1));

  const char* countEnv = std::getenv("RELAY_COUNT");
  const long count = countEnv ? std::atol(countEnv) : 0;
  const char* pathEnv = std::getenv("RELAY_PATH");
  const std::string path = pathEnv ? pathEnv : "";
  platform::httpclient::Options options;
  options.ownHttp1 = path != "libcurl";
  platform::httpclient::Client direct(options);
  const std::string url = faceUrl + facePort + "/" + controller;
  auto relay = [&]() -> asio::awaitable<platform::Error> {
    if (path.empty()) {
      const auto loop = co_await asio::this_coro::executor;
      co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(platform::Error)>(
          [&](auto done) {
            utils::BackEndRequest(faceUrl, facePort, controller, "get", "",
                                  asio::bind_executor(loop, [done = std::move(done)](utils::BackEndReply,
                                                                                     platform::Error err) mutable {
                                    std::move(done)(std::move(err));
                                  }));
          },
          asio::use_awaitable);
    }
    // A named request: GCC 12 mishandles an aggregate temporary inside a co_await expression.
    platform::httpclient::Request request{"GET", url, "", ""};
    auto r = co_await direct.Do(std::move(request), asio::use_awaitable);
    co_return r.error;
  };

  Totals totals;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < loops; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  // Warm-up: a first connection on each loop. (A loop keeps a timer for its idle connections, so
  // it is run until the call is done rather than until it runs out of work.)
  for (auto& io : contexts) {
    bool done = false;
    asio::co_spawn(*io, relay(), [&](auto&&...) { done = true; });
    while (!done) io->run_one();
    io->restart();
  }
  std::atomic<int> running{concurrency};
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < concurrency; ++c) {
    asio::co_spawn(
        *contexts[static_cast<size_t>(c % loops)],
        [&]() -> asio::awaitable<void> {
          std::vector<double> mine;
          long errors = 0;
          std::string firstError;
          for (long i = 0; count > 0 ? i < count : Clock::now() < deadline; ++i) {
            auto t0 = Clock::now();
            auto err = co_await relay();
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (err) {
              if (errors++ == 0) firstError = *err;
            }
          }
          std::lock_guard lock(totals.mu);
          totals.latenciesMs.insert(totals.latenciesMs.end(), mine.begin(), mine.end());
          totals.errors += errors;
          if (totals.firstError.empty()) totals.firstError = firstError;
          if (--running == 0) {
            for (auto& io : contexts) io->stop();
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& io : contexts) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;

  auto& lat = totals.latenciesMs;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size())))];
  };
  const double n = static_cast<double>(lat.size());
  std::printf("relays=%zu relays_per_s=%.0f cpu_us_per_relay=%.1f p50_ms=%.3f p99_ms=%.3f errors=%ld\n", lat.size(),
              n / elapsed, n > 0 ? cpu / n * 1e6 : 0.0, pct(0.50), pct(0.99), totals.errors);
  if (totals.errors) std::fprintf(stderr, "first error: %s\n", totals.firstError.c_str());
  std::fflush(stdout);
  std::_Exit(totals.errors ? 1 : 0);  // the process's client is never torn down
}
