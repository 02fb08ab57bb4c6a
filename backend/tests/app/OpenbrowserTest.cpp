/*
 * Checks a program search along a colon-separated directory list, run against real entries under
 * /tmp, and the turning of a listening address into an http URL, run from a table of pairs.
 */
#include "main/Openbrowser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

TEST(LookPath, FirstExecutableFileInOrder) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array rather than a pointer
  // to a literal.
  char base[] = "/tmp/lookpathXXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  std::string a = std::string(base) + "/a", b = std::string(base) + "/b", c = std::string(base) + "/c";
  ::mkdir(a.c_str(), 0755);
  ::mkdir(b.c_str(), 0755);
  ::mkdir(c.c_str(), 0755);
  std::ofstream(a + "/tool") << "not executable";
  ::chmod((a + "/tool").c_str(), 0644);
  ::mkdir((b + "/tool").c_str(), 0755);  // a directory is not a program
  std::ofstream(c + "/tool") << "#!/bin/sh\n";
  ::chmod((c + "/tool").c_str(), 0755);

  // The entry in a fails on its mode and the one in b on its type, so the search must pass both
  // and reach c.
  auto [found, err] = app::LookPath("tool", a + ":" + b + ":" + c);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(found, c + "/tool");

  auto [none, missing] = app::LookPath("xdg-open", a + ":" + b);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_TRUE(app::LookPath("xdg-open", "").second.has_value());
}

TEST(BrowserAddress, EachListeningAddressForm) {
  struct Case {
    const char* listening;
    const char* address;
  };
  const Case cases[] = {
      {":8080", "http://localhost:8080"},
      {"0.0.0.0:8080", "http://localhost:8080"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"192.168.1.20:9000", "http://192.168.1.20:9000"},
      {"localhost:8080", "http://localhost:8080"},
      {":http", "http://localhost:http"},
      {"8080", "http://localhost8080"},  // no colon: not a listening address, left as it was
      {"", "http://localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::BrowserAddress(c.listening), c.address) << c.listening;
}
