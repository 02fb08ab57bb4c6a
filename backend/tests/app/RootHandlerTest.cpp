#include "main/rootHandler.hpp"

#include <gtest/gtest.h>

TEST(VisitorCookie, ExpiresSeventyTwoHoursLaterFractionDropped) {
  // Friday 2026-12-11 10:00:00 UTC (the fraction of a second is not part of a time_t).
  std::time_t friday = 1796983200;
  EXPECT_EQ(app::VisitorCookie("abc", friday), "_a=abc; Expires=Mon, 14 Dec 2026 10:00:00 GMT");
}

TEST(FallbackCheckName, JoinsWithExactlyOneSlash) {
  struct {
    const char* root;
    const char* path;
    const char* name;
  } cases[] = {
      {"/srv/ui", "/app.js", "/srv/ui/app.js"},     {"/srv/ui/", "/app.js", "/srv/ui/app.js"},
      {"", "/app.js", "app.js"},                    {"/srv/ui", "/assets/", "/srv/ui/assets"},
      {"/home/u/www/", "/a/b", "/home/u/www/a/b"}, {"/srv/ui", "/a/../b", "/srv/ui/b"},
      {"/srv/ui", "/../../etc/passwd", "/srv/ui/etc/passwd"},
  };
  for (auto c : cases) EXPECT_EQ(app::FallbackCheckName(c.root, c.path), c.name) << c.root << " " << c.path;
}
