/*
 * Tests the settings read from environment variables and the search for a home directory. The
 * environment belongs to the whole process, so each test puts its variables in place before a
 * call, and a value left behind is seen by whatever runs later.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "utils/SetServerPort.hpp"
#include "utils/SetVQFacePort.hpp"
#include "utils/SetVQFaceUrl.hpp"
#include "utils/SetVQWebRoot.hpp"

namespace {
void Unset(const char* n) { ::unsetenv(n); }
// The last argument makes setenv replace a value that is already there.
void Put(const char* n, const char* v) { ::setenv(n, v, 1); }
}  // namespace

TEST(Settings, AbsentGivesDefaultPresentIsUsedUnchanged) {
  struct {
    const char* var;
    std::string (*read)();
    const char* fallback;
  } cases[] = {
      {"VQ_WEBSERVER_PORT", utils::SetServerPort, ":8080"},
      {"VQ_FACE_URL", utils::SetVQFaceUrl, "http://127.0.0.1"},
      {"VQ_FACE_PORT", utils::SetVQFacePort, ":8443"},
  };
  for (auto c : cases) {
    Unset(c.var);
    EXPECT_EQ(c.read(), c.fallback) << c.var;
    // A variable that is set but empty counts as present, so the default must not appear.
    Put(c.var, "");
    EXPECT_EQ(c.read(), "") << c.var;
    Put(c.var, " :9000 ");
    EXPECT_EQ(c.read(), " :9000 ") << c.var;
    Unset(c.var);
  }
  // Kept out of the table because this reader returns a pair, not a string.
  Put("VQ_WEB_ROOT", "");
  EXPECT_EQ(utils::SetVQWebRoot().first, "");
  Put("VQ_WEB_ROOT", "/srv/ui");
  EXPECT_EQ(utils::SetVQWebRoot().first, "/srv/ui");
  Unset("VQ_WEB_ROOT");
}

TEST(HomeDirectory, FirstPasswdEntryOfTheUidThenHome) {
  // Has to be a writable array, since mkdtemp puts the final name in place of the X characters.
  char dir[] = "/tmp/passwdXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string passwd = std::string(dir) + "/passwd";
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/bash\n"
                        << "broken line\n"
                        << "user:x:1000:1000:User,,,:/home/user:/bin/bash\n"
                        << "again:x:1000:1000::/home/again:/bin/sh\n";
  // Uid 1000 has two entries and the first one wins; the malformed line before it is passed over.
  EXPECT_EQ(utils::HomeDirectory(passwd, 1000).first, "/home/user");
  EXPECT_EQ(utils::HomeDirectory(passwd, 0).first, "/root");

  Put("USER", "someone");
  Put("HOME", "/home/fallback");
  EXPECT_EQ(utils::HomeDirectory(passwd, 4242).first, "/home/fallback");
  EXPECT_EQ(utils::HomeDirectory(std::string(dir) + "/missing", 1000).first, "/home/fallback");
  // HOME is still set here, yet an empty USER is enough to turn the fallback into an error.
  Put("USER", "");
  auto [home, err] = utils::HomeDirectory(passwd, 4242);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "user: unknown userid 4242");
  Unset("USER");
  EXPECT_TRUE(utils::HomeDirectory(passwd, 4242).second.has_value());
  std::remove(passwd.c_str());
  ::rmdir(dir);
}
