// The client on its loops: large bodies on a reused connection (writability is waited for again
// after a connection was watched for input only), requests on many loops at once, and requests
// still being started when the client is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Fetch.hpp"
#include "NodePeer.hpp"
#include "platform/httpclient/Client.hpp"

namespace platform::httpclient {
namespace {
namespace asio = boost::asio;
using nlohmann::json;
using testpeer::NodePeer;

TEST(ClientLoop, LargeBodiesAndSmallRequestsShareOneConnection) {
  if (!testpeer::NodeAvailable()) GTEST_SKIP() << "node is not available";
  NodePeer backend({testpeer::PeerScript("backend.mjs")});
  ASSERT_TRUE(backend.ok());
  Client client;
  // Bodies far larger than a socket buffer make the client wait for writability on a connection
  // that earlier requests left watched for input only.
  const std::vector<std::size_t> sizes = {0, 8u << 20, 10, 4u << 20, 0, 8u << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    Request req = sizes[i] == 0
                      ? Request{"GET", backend.base() + "/json", "", ""}
                      : Request{"POST", backend.base() + "/json", std::string(sizes[i], 'x'), "application/json"};
    Response r = Fetch(client, std::move(req));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 200);
  }
  json records = json::parse(testpeer::RawGet(backend.port(), "/_requests"));
  ASSERT_EQ(records.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(records[i]["body"].get<std::string>().size(), sizes[i]) << i;
  }
  // The count includes the connection that asks for it.
  EXPECT_EQ(json::parse(testpeer::RawGet(backend.port(), "/_stats"))["open"], 2);
}

TEST(ClientLoop, TransfersHandedOverFromManyThreadsAllComplete) {
  if (!testpeer::NodeAvailable()) GTEST_SKIP() << "node is not available";
  NodePeer backend({testpeer::PeerScript("backend.mjs")});
  ASSERT_TRUE(backend.ok());
  Client client;
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < kEach; ++i) {
        client.Do(Request{"GET", backend.base() + "/json", "", ""},
                  asio::bind_executor(io, [&](Response r) { ++(r.error ? failed : ok); }));
      }
      // Run until this thread's requests are answered: connections left for reuse keep a timer.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ok + failed < kThreads * kEach && std::chrono::steady_clock::now() < end) {
        io.run_one_for(std::chrono::milliseconds(100));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(failed, 0);
}

TEST(ClientLoop, TransfersStillQueuedWhenTheClientEndsAreAnswered) {
  if (!testpeer::NodeAvailable()) GTEST_SKIP() << "node is not available";
  NodePeer backend({testpeer::PeerScript("backend.mjs")});
  ASSERT_TRUE(backend.ok());
  asio::io_context io;
  constexpr int kCount = 100;
  std::vector<std::string> errors;
  {
    Client client;
    for (int i = 0; i < kCount; ++i) {
      client.Do(Request{"GET", backend.base() + "/hang", "", ""},
                asio::bind_executor(io, [&](Response r) { errors.push_back(r.error.value_or("no error")); }));
    }
  }
  io.run_for(std::chrono::seconds(30));
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kCount));
  for (const auto& e : errors) {
    EXPECT_EQ(e, "Get \"" + backend.base() + "/hang\": http client closed");
  }
}

}  // namespace
}  // namespace platform::httpclient
