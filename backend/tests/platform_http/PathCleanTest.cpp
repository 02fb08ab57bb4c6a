/*
 * Tables of inputs and expected results pin down how paths are cleaned, split and joined to a
 * root. The join cases pass each request through PathClean first, so the root is joined to a path
 * whose dot elements are already resolved.
 */
#include "platform/http/PathClean.hpp"

#include <gtest/gtest.h>

namespace http = platform::http;

// A relative path keeps each ".." it cannot resolve: in "a/../.." the first one cancels "a" and
// the second remains. A rooted path drops them, so "/../..//a" gives "/a".
TEST(PathClean, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b", "a/b"},
      {"///a///b///", "/a/b"},
      {"./a/./b/.", "a/b"},
      {"/.", "/"},
      {"/./", "/"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"a/b/../../..", ".."},
      {"/..", "/"},
      {"/../..//a", "/a"},
      {"/a/b/../../../..", "/"},
      {"/a/..b/.c/..", "/a/..b"},
      {"/...", "/..."},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escapes were decoded before: these are plain names
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(http::PathClean(in), want) << in;
    EXPECT_EQ(http::PathClean(http::PathClean(in)), want) << "not idempotent: " << in;
  }
}

TEST(PathBase, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"////", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"x.css//", "x.css"}, {"sub", "sub"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(http::PathBase(in), want) << in;
}

// Only a dot in the last element counts, so "a.b/c" has no extension, while ".bashrc" is all
// extension.
TEST(PathExt, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.css", ".css"}, {"a/b.tar.gz", ".gz"}, {"a.b/c", ""}, {"README", ""}, {".bashrc", ".bashrc"}, {"a.", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(http::PathExt(in), want) << in;
}

TEST(RootedPath, JoinNeverLeavesTheRoot) {
  struct Case {
    const char* root;
    const char* request;
    const char* want;
  };
  const Case cases[] = {
      {"", "/", "."},
      {"", "/x.css", "x.css"},
      {"", "/a/b", "a/b"},
      {".", "/../../etc/passwd", "etc/passwd"},
      {"/srv/www/", "/", "/srv/www"},
      {"/srv/www/", "/x.css", "/srv/www/x.css"},
      {"/srv/www", "/../../etc/passwd", "/srv/www/etc/passwd"},
      {"/srv/www//static", "/a/../../b", "/srv/www/static/b"},
      {"/", "/etc/hosts", "/etc/hosts"},
      {"/", "/", "/"},
      {"www/", "/index.html", "www/index.html"},
      {"../www", "/a", "../www/a"},
      {"/srv/./www/../ui", "/app.js", "/srv/ui/app.js"},
  };
  for (const auto& c : cases) {
    http::RootedPath root(c.root);
    // For "/../../etc/passwd" the clean step gives "/etc/passwd", which lands below "/srv/www". A
    // ".." leading the root itself is kept.
    EXPECT_EQ(root.Join(http::PathClean(c.request)), c.want) << c.root << " + " << c.request;
  }
}
