/*
 * Checks error-number messages that start in lower case, so that they can follow other text in a
 * sentence.
 */
#include "platform/text/Errno.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace text = platform::text;

TEST(Errno, TextsAsMessagesShowThem) {
  struct {
    int err;
    const char* text;
    const char* keepAcronym;
  } cases[] = {
      {ENOENT, "no such file or directory", "no such file or directory"},
      {EACCES, "permission denied", "permission denied"},
      {EIO, "input/output error", "input/output error"},
      {ENOTDIR, "not a directory", "not a directory"},
      {EADDRINUSE, "address already in use", "address already in use"},
      {ECONNREFUSED, "connection refused", "connection refused"},
      {EDOTDOT, "rFS specific error", "RFS specific error"},
      {99999, "errno 99999", "errno 99999"},
  };
  // EDOTDOT tells the two functions apart: one lowers the first letter blindly ("rFS"), the other
  // leaves "RFS". A number without a system message falls back to "errno 99999".
  for (auto c : cases) {
    EXPECT_EQ(text::ErrnoText(c.err), c.text) << c.err;
    EXPECT_EQ(text::ErrnoTextKeepAcronym(c.err), c.keepAcronym) << c.err;
  }
}
