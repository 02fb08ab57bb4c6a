#include "platform/http/Mime.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

namespace http = platform::http;

TEST(MimeTable, BuiltinEntries) {
  const auto t = http::MimeTable::Builtin();
  ASSERT_FALSE(http::MimeTable::BuiltinEntries().empty());
  for (auto [ext, type] : http::MimeTable::BuiltinEntries()) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(ext.starts_with('.'));
    EXPECT_EQ(t.Lookup(ext), type);
    // Upper case falls back to the lower-case entry.
    std::string upper(ext);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(t.Lookup(upper), type);
    // Each type is already in the form a type file's entry would be stored in (a text type has its
    // charset).
    auto stored = http::MimeTable::Builtin();
    ASSERT_TRUE(stored.SetExtensionType(".probe", type));
    EXPECT_EQ(stored.Lookup(".probe"), type);
  }
  for (const char* ext : {".unknownextension", "", "."}) EXPECT_EQ(t.Lookup(ext), "") << ext;
  EXPECT_EQ(t.Lookup(".HtMl"), "text/html; charset=utf-8");
}

class MimeFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    char tmpl[] = "/tmp/mimetypesXXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << text;
    files_.push_back(tmpl);
    return tmpl;
  }
  void TearDown() override {
    for (auto& f : files_) std::remove(f.c_str());
  }
  std::vector<std::string> files_;
};

TEST_F(MimeFileTest, FileExtendsAndOverridesInOrder) {
  auto t = http::MimeTable::Builtin();
  const std::string first = Write(
      "# comment line css x\n"
      "\n"
      "text/plain txt text   # trailing comment ignored\n"
      "application/x-thing   thing Thing2\n"
      "application/xml xml\n"
      "lonelytype\n"
      "text/x-flowed;format=flowed flw\n"
      "text/x-with-charset;charset=latin1 wc\n"
      "not a/valid type\n"
      "bad/ bad\n");
  const std::string second = Write("application/x-second thing\ntext/X-Upper up\n");
  ASSERT_TRUE(t.LoadFile(first));
  ASSERT_TRUE(t.LoadFile(second));
  EXPECT_FALSE(t.LoadFile("/nonexistent/mime.types"));

  const std::pair<const char*, const char*> cases[] = {
      {".txt", "text/plain; charset=utf-8"},  // text/ gets a charset
      {".text", "text/plain; charset=utf-8"},
      {".TXT", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},         // overrides the built-in entry
      {".thing", "application/x-second"},  // a later file wins
      {".Thing2", "application/x-thing"},  // as written
      {".thing2", "application/x-thing"},  // and in lower case
      {".flw", "text/x-flowed;format=flowed; charset=utf-8"},
      {".wc", "text/x-with-charset;charset=latin1"},
      {".up", "text/x-upper; charset=utf-8"},
      {".comment", ""},
      {".css", "text/css; charset=utf-8"},  // untouched
      {".valid", ""},                       // "not" is a type, "a/valid" an extension
      {".bad", ""},                         // an invalid type is skipped
  };
  for (auto [ext, want] : cases) EXPECT_EQ(t.Lookup(ext), want) << ext;
  EXPECT_EQ(t.Lookup(".a/valid"), "not");
}

TEST(MimeTable, ExactSpellingComesBeforeLowerCase) {
  auto t = http::MimeTable::Builtin();
  ASSERT_TRUE(t.SetExtensionType(".Foo", "application/x-upper"));
  ASSERT_TRUE(t.SetExtensionType(".foo", "application/x-lower"));
  EXPECT_EQ(t.Lookup(".Foo"), "application/x-upper");
  EXPECT_EQ(t.Lookup(".FOO"), "application/x-lower");
  EXPECT_EQ(t.Lookup(".foo"), "application/x-lower");
}

TEST(MimeTable, DefaultTableReadsTheHostFiles) {
  // The built-in entries hold whatever the host's files say; a text type always has a charset.
  EXPECT_EQ(http::TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".png"), "image/png");
  EXPECT_EQ(http::TypeByExtension(".js"), "text/javascript; charset=utf-8");
  if (access("/etc/mime.types", R_OK) == 0) {
    auto t = http::MimeTable::Builtin();
    t.LoadFile("/etc/mime.types");
    EXPECT_EQ(http::TypeByExtension(".txt"), t.Lookup(".txt"));
  }
}
