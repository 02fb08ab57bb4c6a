#pragma once
// Test helpers for handlers that serve files: a fresh directory tree, a handler run to its end, and
// the bytes of the body it wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/Handler.hpp"

namespace testing_support {

// A directory of its own under /tmp, removed with everything in it at the end of the test.
class TempTree {
 public:
  explicit TempTree(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file, making the directories on its way.
  void Put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// The body a handler wrote, its file ranges read back.
inline std::string BodyOf(const platform::http::ResponseWriter& w) {
  std::string body;
  platform::http::BodyPieces pieces(w.body());
  platform::http::BodyPiece piece;
  while (pieces.Next(piece)) {
    if (auto* s = std::get_if<std::string_view>(&piece)) {
      body += *s;
      continue;
    }
    const auto& fr = std::get<platform::http::FileRange>(piece);
    std::string buf(fr.length, '\0');
    EXPECT_EQ(::pread(fr.file->fd(), buf.data(), buf.size(), static_cast<off_t>(fr.offset)),
              static_cast<ssize_t>(buf.size()));
    body += buf;
  }
  return body;
}

// Runs the handler on a loop of its own until it and all it started have ended; the exception it
// ended with, if any.
inline std::exception_ptr RunHandlerFailure(const platform::http::Handler& handler, platform::http::ResponseWriter& w,
                                            platform::http::Request& r) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handler(w, r), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  return failure;
}

// The same; false when it ended with an exception.
inline bool RunHandler(const platform::http::Handler& handler, platform::http::ResponseWriter& w,
                       platform::http::Request& r) {
  return !RunHandlerFailure(handler, w, r);
}

}  // namespace testing_support
