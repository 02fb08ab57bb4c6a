/*
 * Pins the one text form in which socket addresses appear, and the text taken from a caught
 * exception. The host is bracketed just when it holds a colon, whether it comes as a string or
 * inside a Boost.Asio endpoint.
 */
#include "platform/text/Address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/text/Endpoint.hpp"
#include "platform/text/Exception.hpp"

namespace {

TEST(JoinHostPort, BracketsAHostThatHoldsAColon) {
  struct Case {
    std::string host;
    std::string port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "8443", "127.0.0.1:8443"},
      {"localhost", "80", "localhost:80"},
      {"::1", "8080", "[::1]:8080"},
      {"fe80::1%eth0", "1", "[fe80::1%eth0]:1"},
      {"", "8080", ":8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::JoinHostPort(c.host, c.port), c.want) << c.host;
  // The numeric overload at both ends of the port range; port 0 is written out, not dropped.
  EXPECT_EQ(platform::text::JoinHostPort("::", std::uint16_t{65535}), "[::]:65535");
  EXPECT_EQ(platform::text::JoinHostPort("10.0.0.1", std::uint16_t{0}), "10.0.0.1:0");
}

TEST(EndpointText, TheSocketAddressInTheSameForm) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(platform::text::EndpointText({ip::make_address("127.0.0.1"), 8080}), "127.0.0.1:8080");
  // An IPv4-mapped address stays IPv6 text and so needs the brackets.
  EXPECT_EQ(platform::text::EndpointText({ip::make_address("::ffff:10.0.0.1"), 1}), "[::ffff:10.0.0.1]:1");
  EXPECT_EQ(platform::text::EndpointText({ip::make_address("::1"), 65535}), "[::1]:65535");
}

TEST(ExceptionText, WhatOfAStandardExceptionElseAFixedText) {
  EXPECT_EQ(platform::text::ExceptionText(std::make_exception_ptr(std::runtime_error("disk gone"))), "disk gone");
  EXPECT_EQ(platform::text::ExceptionText(std::make_exception_ptr(std::bad_alloc())), std::bad_alloc().what());
  EXPECT_EQ(platform::text::ExceptionText(std::make_exception_ptr(42)), "unknown exception");
  // A null pointer holds no exception, and rethrowing one is undefined, so it must yield empty
  // text.
  EXPECT_EQ(platform::text::ExceptionText(nullptr), "");
}

}  // namespace
