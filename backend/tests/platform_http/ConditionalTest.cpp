/*
 * Tests the decisions that conditional request fields lead to: scanning one entity tag, choosing
 * between proceeding, 304 and a failed precondition, and writing the date and 304 fields. The
 * decision table passes request fields, the response fields set so far and a modification time to
 * EvaluatePreconditions, then compares both the outcome and the Range value that is left to
 * honour. Later tests cover a file time that is unknown and the fields a 304 answer drops.
 */
#include "platform/http/Conditional.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace http = platform::http;
using http::Cond;
using http::Precondition;

namespace {
constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Builds a header in one expression, so that a row of the decision table can hold it.
http::Header Fields(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Header h;
  for (auto [k, v] : fields) h.Add(k, v);
  return h;
}
}  // namespace

TEST(ScanETag, Table) {
  struct Case {
    const char* in;
    // An empty etag means that no valid tag was found, and then rest is empty too instead of
    // handing back the input.
    const char* etag;
    const char* rest;
  };
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {"  W/\"abc\", \"d\"", "W/\"abc\"", ", \"d\""},
      {"\"\"", "\"\"", ""},
      {"abc", "", ""},
      {"\"abc", "", ""},
      {"\"a b\"", "", ""},  // a blank is not an etag character
      {"W/", "", ""},
  };
  for (const auto& c : cases) {
    auto [etag, rest] = http::ScanETag(c.in);
    EXPECT_EQ(etag, c.etag) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(Preconditions, DecisionTable) {
  // The half second past k1994 checks that fractions are ignored: an HTTP date has whole seconds,
  // so If-Modified-Since 08:49:37 must still count as unmodified and If-Unmodified-Since 08:49:37
  // must still pass.
  const http::ModTime mod{k1994, 500000000};
  const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* what;
    const char* method;
    http::Header request;
    http::Header response;  // an ETag set by an earlier handler
    Precondition want;
    // The range left after If-Range was weighed; an empty value means that no range is to be
    // honoured.
    const char* range = "";
  };
  // Entity tags take precedence over dates: If-Match * passes although the If-Unmodified-Since
  // beside it would fail, and a mismatched If-None-Match proceeds although the date alone would
  // give 304. If-Match and If-Range need strong tags, so W/"x" fails there even against itself,
  // while If-None-Match accepts W/"x" for "x".
  const Case cases[] = {
      {"nothing", "GET", {}, {}, Precondition::kProceed},
      {"ims same second", "GET", Fields({{"If-Modified-Since", same}}), {}, Precondition::kNotModified},
      {"ims later", "HEAD", Fields({{"If-Modified-Since", after}}), {}, Precondition::kNotModified},
      {"ims earlier", "GET", Fields({{"If-Modified-Since", before}}), {}, Precondition::kProceed},
      {"ims bad date", "GET", Fields({{"If-Modified-Since", "garbage"}}), {}, Precondition::kProceed},
      {"ims only for GET and HEAD", "POST", Fields({{"If-Modified-Since", same}}), {}, Precondition::kProceed},
      {"ius earlier fails", "GET", Fields({{"If-Unmodified-Since", before}}), {}, Precondition::kFailed},
      {"ius same passes", "PUT", Fields({{"If-Unmodified-Since", same}}), {}, Precondition::kProceed},
      {"if-match without etag fails", "GET", Fields({{"If-Match", "\"x\""}}), {}, Precondition::kFailed},
      {"if-match star", "GET", Fields({{"If-Match", "*"}}), {}, Precondition::kProceed},
      {"if-match strong", "GET", Fields({{"If-Match", "\"a\", \"x\""}}), Fields({{"Etag", "\"x\""}}),
       Precondition::kProceed},
      {"if-match weak never matches", "GET", Fields({{"If-Match", "W/\"x\""}}), Fields({{"Etag", "W/\"x\""}}),
       Precondition::kFailed},
      {"if-match beats ius",
       "GET",
       Fields({{"If-Match", "*"}, {"If-Unmodified-Since", before}}),
       {},
       Precondition::kProceed},
      {"inm match on GET", "GET", Fields({{"If-None-Match", "W/\"x\""}}), Fields({{"Etag", "\"x\""}}),
       Precondition::kNotModified},
      {"inm star on DELETE", "DELETE", Fields({{"If-None-Match", "*"}}), {}, Precondition::kFailed},
      {"inm mismatch ignores ims", "GET", Fields({{"If-None-Match", "\"y\""}, {"If-Modified-Since", same}}),
       Fields({{"Etag", "\"x\""}}), Precondition::kProceed},
      {"range kept", "GET", Fields({{"Range", "bytes=0-0"}}), {}, Precondition::kProceed, "bytes=0-0"},
      {"if-range same date keeps",
       "GET",
       Fields({{"Range", "bytes=0-0"}, {"If-Range", same}}),
       {},
       Precondition::kProceed,
       "bytes=0-0"},
      {"if-range other date drops",
       "GET",
       Fields({{"Range", "bytes=0-0"}, {"If-Range", before}}),
       {},
       Precondition::kProceed,
       ""},
      {"if-range bad date drops",
       "GET",
       Fields({{"Range", "bytes=0-0"}, {"If-Range", "nope"}}),
       {},
       Precondition::kProceed,
       ""},
      {"if-range strong etag keeps", "GET", Fields({{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}}),
       Fields({{"Etag", "\"x\""}}), Precondition::kProceed, "bytes=0-0"},
      {"if-range weak etag drops", "GET", Fields({{"Range", "bytes=0-0"}, {"If-Range", "W/\"x\""}}),
       Fields({{"Etag", "W/\"x\""}}), Precondition::kProceed, ""},
      {"if-range ignored off GET",
       "POST",
       Fields({{"Range", "bytes=0-0"}, {"If-Range", before}}),
       {},
       Precondition::kProceed,
       "bytes=0-0"},
  };
  for (const auto& c : cases) {
    auto got = http::EvaluatePreconditions(c.method, c.request, c.response, mod);
    EXPECT_EQ(got.outcome, c.want) << c.what;
    EXPECT_EQ(got.range, c.range) << c.what;
  }
}

TEST(Preconditions, UnknownTimeIgnoresDates) {
  // Both dates equal time zero: if the zero time counted as a real one, If-Modified-Since would
  // give kNotModified here.
  const auto req = Fields({{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"},
                           {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(http::EvaluatePreconditions("GET", req, {}, {0, 0}).outcome, Precondition::kProceed);
  http::ResponseWriter w;
  http::SetLastModified(w, {0, 0});
  EXPECT_FALSE(w.header().Has("Last-Modified"));
  http::SetLastModified(w, {k1994, 0});
  EXPECT_EQ(w.header().Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Preconditions, NotModifiedDropsBodyFields) {
  http::ResponseWriter w;
  w.header().Set("Set-Cookie", "_a=x");
  w.header().Set("Content-Type", "text/plain");
  w.header().Set("Content-Length", "3");
  w.header().Set("Content-Encoding", "gzip");
  w.header().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  http::WriteNotModified(w);
  EXPECT_EQ(w.status(), 304);
  // These describe a body that a 304 does not carry; fields unrelated to it, such as the cookie,
  // stay.
  EXPECT_FALSE(w.header().Has("Content-Type"));
  EXPECT_FALSE(w.header().Has("Content-Length"));
  EXPECT_FALSE(w.header().Has("Content-Encoding"));
  EXPECT_TRUE(w.header().Has("Last-Modified"));
  EXPECT_EQ(w.header().Get("Set-Cookie"), "_a=x");

  // With an entity tag present the tag identifies the file, so Last-Modified is dropped as well;
  // the first writer had no tag and kept it.
  http::ResponseWriter tagged;
  tagged.header().Set("Etag", "\"x\"");
  tagged.header().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  http::WriteNotModified(tagged);
  EXPECT_FALSE(tagged.header().Has("Last-Modified"));
}
