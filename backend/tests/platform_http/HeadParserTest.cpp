// The request head parser and the chunked body skipper over tables of client byte streams, each
// fed whole and again split in two at every offset (and in three for short inputs): the outcome must
// not depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/MemoryBudget.hpp"
#include "platform/http/ChunkedBody.hpp"
#include "platform/http/HeadParser.hpp"
#include "platform/http/Request.hpp"

namespace http = platform::http;
using Status = http::HeadParser::Status;

namespace {

// One mebibyte plus 4096 bytes, 1052672 in all. The large head of the budget test, with its
// 1048576-byte value, is 1048608 bytes long and fits, so when it is refused the cause is a memory
// budget and not this limit.
constexpr std::size_t kLimit = (1u << 20) + 4096;

// The parse as one line: the outcome, then for a complete head the request line, the fields, the
// framing, keep-alive and the bytes left after the head.
std::string Trace(const std::string& input, const std::vector<std::size_t>& cuts, std::size_t limit = kLimit) {
  http::HeadParser parser(limit);
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  // The input's end closes the last piece, so without cuts the loop feeds everything at once.
  ends.push_back(input.size());
  Status s = Status::NeedMore;
  std::size_t after = 0;
  for (std::size_t end : ends) {
    std::size_t used = 0;
    s = parser.Feed(std::string_view(input).substr(start, end - start), used);
    EXPECT_LE(used, end - start);
    // Asking for more means that every byte was taken. The loop moves on to the next piece and
    // does not offer leftovers again, so a byte left here would be lost.
    if (s == Status::NeedMore) {
      EXPECT_EQ(used, end - start);
    }
    if (s != Status::NeedMore) {
      // The used count is relative to the piece; adding start gives the offset in the whole input
      // of the first byte after the head.
      after = start + used;
      // An outcome is final: a good request line fed afterwards must repeat it and take nothing.
      // Starting from 99 makes the check fail if Feed leaves the count unset.
      std::size_t again = 99;
      EXPECT_EQ(parser.Feed("GET / HTTP/1.1\r\n", again), s);
      EXPECT_EQ(again, 0u);
      break;
    }
    start = end;
  }
  // Every outcome but Done returns here, so the head is read only once it is complete.
  switch (s) {
    case Status::NeedMore: return "more";
    case Status::BadRequest: return "400 " + std::string(parser.error());
    case Status::TooLarge: return "431";
    case Status::NotImplemented: return "501";
    case Status::Done: break;
  }
  const auto& h = parser.head();
  std::string out =
      h.method + " " + h.target + " " + std::to_string(h.versionMajor) + "." + std::to_string(h.versionMinor);
  // ForEach hands over whole field lines, which NameOf and ValueOf cut apart. The tables expect
  // every field in the trace, so returning true has to keep the walk going.
  h.fields.ForEach([&](std::size_t, std::string_view line) {
    out += " [" + std::string(http::HeadBytes::NameOf(line)) + "=" + std::string(http::HeadBytes::ValueOf(line)) + "]";
    return true;
  });
  // A Content-Length of 0 must not be reported as Body::Length: the "zero length" case expects no
  // len= in its trace.
  if (h.body == http::RequestHead::Body::Length) out += " len=" + std::to_string(h.contentLength);
  if (h.body == http::RequestHead::Body::Chunked) out += " chunked";
  out += h.keepAlive ? " keep" : " close";
  // Left-over bytes are shown whenever there are some, so an expected line without rest= also
  // checks that the head took the whole input.
  if (after != input.size()) out += " rest=" + input.substr(after);
  return out;
}

// Shared by the head table and the chunk table. The input is a string and not a char pointer, so
// it can hold a NUL.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// Each want is the exact line Trace gives, error text included, so rewording a parser error breaks
// this table. Of the two lengths at the 63-bit border, 9223372036854775807 is 2^63 - 1 and passes,
// and one more is refused. In "foo bar, Close" the first element is malformed and skipped, and the
// second still closes. The input with a NUL is built with an explicit length, because a plain
// literal would end at that byte.
std::vector<Case> Cases() {
  return {
      {"simple", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / 1.1 [Host=x] keep"},
      {"fields keep order and case, values lose their blanks",
       "GET /a?b HTTP/1.1\r\nhost:x\r\nX-A: \t one two \t\r\nx-a:\r\nAccept: */*\r\n\r\n",
       "GET /a?b 1.1 [host=x] [X-A=one two] [x-a=] [Accept=*/*] keep"},
      {"a line past one byte of index between short ones",
       "GET / HTTP/1.1\r\nA: 1\r\nX-Long: " + std::string(300, 'v') + "\r\nb:\r\n\r\n",
       "GET / 1.1 [A=1] [X-Long=" + std::string(300, 'v') + "] [b=] keep"},
      {"leading empty lines are skipped", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / 1.1 [Host=x] keep"},
      {"pipelined bytes stay", "GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
       "GET / 1.1 keep rest=GET /2 HTTP/1.1\r\n\r\n"},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", "more"},
      {"obs-text in a value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", "GET / 1.1 [X=caf\xc3\xa9] keep"},
      // Connection tokens: malformed elements are left alone, well-formed ones decide keep-alive.
      {"close token", "GET / HTTP/1.1\r\nConnection: foo bar, Close\r\n\r\n",
       "GET / 1.1 [Connection=foo bar, Close] close"},
      {"upgrade list", "GET / HTTP/1.1\r\nConnection: foo bar, upgrade\r\n\r\n",
       "GET / 1.1 [Connection=foo bar, upgrade] keep"},
      {"quoted token", "GET / HTTP/1.1\r\nConnection: \"upgrade\"\r\n\r\n", "GET / 1.1 [Connection=\"upgrade\"] keep"},
      {"token with parameter", "GET / HTTP/1.1\r\nConnection: upgrade;x\r\n\r\n",
       "GET / 1.1 [Connection=upgrade;x] keep"},
      {"close;x is no close", "GET / HTTP/1.1\r\nConnection: close;x\r\n\r\n", "GET / 1.1 [Connection=close;x] keep"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET / 1.0 close"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET / 1.0 [Connection=Keep-Alive] keep"},
      {"HTTP/2.0 is parsed (refused later)", "GET / HTTP/2.0\r\n\r\n", "GET / 2.0 keep"},
      // Framing (RFC 9112 section 6).
      {"content length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde",
       "POST / 1.1 [Content-Length=5] len=5 keep rest=abcde"},
      {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST / 1.1 [Content-Length=0] keep"},
      {"equal lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       "POST / 1.1 [Content-Length=5] [Content-Length=5] len=5 keep"},
      {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "400 differing Content-Lengths"},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", "400 malformed Content-Length"},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "400 malformed Content-Length"},
      {"length past 63 bits", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "400 malformed Content-Length"},
      {"largest length", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n",
       "POST / 1.1 [Content-Length=9223372036854775807] len=9223372036854775807 keep"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST / 1.1 [Transfer-Encoding=Chunked] chunked keep"},
      {"HTTP/1.0 with a coding closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / 1.0 [Connection=keep-alive] [Transfer-Encoding=chunked] chunked close"},
      {"length with coding", "POST / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Content-Length with Transfer-Encoding"},
      {"xchunked", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "400 chunked is not the final transfer coding"},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "400 chunked is not the final transfer coding"},
      {"chunked twice over two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 chunked is not the final transfer coding"},
      {"other coding first", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n",
       "400 chunked is not the final transfer coding"},
      // Syntax.
      {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "400 obsolete line folding"},
      {"bare LF ends the head", "GET / HTTP/1.1\nHost: x\n\n", "400 line not ended by CRLF"},
      {"bare LF in a field", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", "400 line not ended by CRLF"},
      {"bare CR", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "400 bare CR"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), "400 malformed field value"},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", "400 malformed field value"},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400 field line without a colon"},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400 malformed field name"},
      {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", "400 malformed field name"},
      {"no version", "GET /\r\n\r\n", "400 malformed request line"},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", "400 malformed request target"},
      {"bad version", "GET / HTTP/1.10\r\n\r\n", "400 malformed HTTP version"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "400 malformed HTTP version"},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", "400 malformed method"},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", "400 malformed request target"},
  };
}

TEST(HeadParser, TableSplitAtEveryOffset) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trace(c.input, {}), c.want);
    // Both ends are included: offset 0 makes the first piece empty, and the input's size makes the
    // last one empty.
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      // ASSERT leaves the test at the first bad split, where EXPECT could report every further
      // split of the same input.
      ASSERT_EQ(Trace(c.input, {i}), c.want) << "split at " << i;
    }
    // Pairs of cuts grow with the square of the length: 64 bytes already give 65 * 66 / 2 = 2145
    // parses, so longer inputs get single cuts only.
    if (c.input.size() <= 64) {
      for (std::size_t i = 0; i <= c.input.size(); ++i) {
        for (std::size_t j = i; j <= c.input.size(); ++j)
          ASSERT_EQ(Trace(c.input, {i, j}), c.want) << "split at " << i << "," << j;
      }
    }
  }
}

TEST(HeadParser, FieldsOfAnyLengthUpToTheHeadLimit) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  // 65535 is the largest count that 16 bits hold and 65536 the first that they don't, so a length
  // cut down to 16 bits would show here.
  for (std::size_t n : {65535u, 65536u, 512u * 1024u}) {
    SCOPED_TRACE(n);
    const std::string big(n, 'a');
    // For n = 65535 this input has 65571 bytes, fewer than the second cut. The second piece is
    // then clipped to the 65471 bytes left and the head ends in it; with 512 KiB all three pieces
    // are used.
    std::string value = Trace(start + "X-Big: " + big + "\r\n\r\n", {100, 70000});
    EXPECT_EQ(value, "GET / 1.1 [Host=x] [X-Big=" + big + "] keep");
    // The same lengths again as a field name, so neither side of the colon may have a smaller
    // limit of its own.
    std::string name = Trace(start + big + ": v\r\n\r\n", {100, 70000});
    EXPECT_EQ(name, "GET / 1.1 [Host=x] [" + big + "=v] keep");
  }
  // The limit counts the whole head, its final empty line included.
  const std::string head = start + "X: " + std::string(100, 'a') + "\r\n\r\n";
  // The head has 25 + 3 + 100 + 4 = 132 bytes: a limit of 132 takes it and 131 refuses it.
  EXPECT_EQ(Trace(head, {}, head.size()).substr(0, 5), "GET /");
  EXPECT_EQ(Trace(head, {}, head.size() - 1), "431");
  EXPECT_EQ(Trace(head, {10, 50}, head.size() - 1), "431");
  // No line end ever comes after the value, so the refusal must follow from the byte count alone
  // and cannot wait for a complete line.
  EXPECT_EQ(Trace(start + "X: " + std::string(kLimit, 'a'), {}), "431");
}

// Heads beyond their free part draw on the process memory budget: while other holders take most of
// it, a large head is refused as too large and a small one is not; a head gives back what it drew
// when it ends, refused, done or unfinished.
TEST(HeadParser, BudgetForLargeHeads) {
  // Something else in the process may already have drawn, so the checks compare with this value
  // and not with zero.
  const std::size_t before = platform::MemoryBudget::Drawn();
  // SetCeiling returns the ceiling it replaces, which is put back further down because the budget
  // belongs to the whole process. 512 KiB of room is too little for the large head of about 1 MiB
  // and ample for the small one of 10032 bytes.
  const std::size_t saved = platform::MemoryBudget::SetCeiling(before + 512 * 1024);
  const std::string small = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n";
  const std::string large = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1u << 20, 'a') + "\r\n\r\n";
  EXPECT_EQ(Trace(large, {}), "431");
  // The first two pieces are far smaller than the room left, so here the refusal comes with part
  // of the head already held, and that part has to be given back too.
  EXPECT_EQ(Trace(large, {20000, 40000}), "431");
  EXPECT_EQ(Trace(small, {100}).substr(0, 5), "GET /");
  // Each Trace destroyed its parser on return, so nothing may still be drawn.
  EXPECT_EQ(platform::MemoryBudget::Drawn(), before);
  // With 4 MiB of room the same bytes in the same pieces pass, which shows that the ceiling caused
  // the refusals. The room also has to cover the two heads that live together in the next block.
  platform::MemoryBudget::SetCeiling(before + 4 * (1u << 20));
  EXPECT_EQ(Trace(large, {20000, 40000}).substr(0, 5), "GET /");
  {
    // An unfinished head holds its draw until its parser ends.
    http::HeadParser unfinished(kLimit);
    std::size_t used = 0;
    EXPECT_EQ(unfinished.Feed(std::string_view(large).substr(0, 300000), used), Status::NeedMore);
    // Up to kFirst bytes of a head may come from the free part and are not drawn. This is a lower
    // bound, so the parser may also reserve ahead.
    EXPECT_GE(platform::MemoryBudget::Drawn(), before + 300000 - http::HeadBudget::kFirst);
    // A finished one moves its draw into the request and holds it while the request lives.
    http::HeadParser done(kLimit);
    ASSERT_EQ(done.Feed(large, used), Status::Done);
    const std::size_t both = platform::MemoryBudget::Drawn();
    http::Request r;
    ASSERT_EQ(http::BuildRequest(done.head(), "127.0.0.1:1", r), "");
    // An equal total shows that the draw moved: counted twice it would rise, and given back early
    // it would fall while the request still uses the bytes.
    EXPECT_EQ(platform::MemoryBudget::Drawn(), both);
    EXPECT_EQ(r.header.Get("X").size(), 1u << 20);
  }
  EXPECT_EQ(platform::MemoryBudget::Drawn(), before);
  platform::MemoryBudget::SetCeiling(saved);
  // The heads' own budget holds as well, whatever room the process budget has.
  const std::size_t heads = http::HeadBudget::Used();
  {
    std::vector<http::HeadParser> held;
    for (int i = 0; i < 80; ++i) {
      // A growing vector relocates parsers that already hold bytes, so each draw must go along
      // with its parser and be given back just once.
      held.emplace_back(kLimit);
      std::size_t used = 0;
      // 80 heads of 1 MiB ask for 80 MiB, more than the heads' budget is expected to grant. Later
      // feeds may therefore be refused, and the outcome is left unchecked.
      held.back().Feed(std::string_view(large).substr(0, 1u << 20), used);
    }
    EXPECT_LE(http::HeadBudget::Used(), http::HeadBudget::kTotal);
    EXPECT_EQ(Trace(large, {}), "431");
    EXPECT_EQ(Trace(small, {100}).substr(0, 5), "GET /");
  }
  // Ending the parsers must settle both accounts, the heads' own and that of the process.
  EXPECT_EQ(http::HeadBudget::Used(), heads);
  EXPECT_EQ(platform::MemoryBudget::Drawn(), before);
}

// The free part of heads is shared: once many unfinished heads hold it all, a further head past its
// first 4 KiB draws on the process budget (refused when that is spent too), while a head within
// 4 KiB is still served; everything is given back when the heads end.
TEST(HeadParser, SharedFreePartOfHeads) {
  const std::size_t drawn = platform::MemoryBudget::Drawn();
  const std::size_t freeBefore = http::HeadBudget::FreeHeld();
  const std::string middling = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n";
  const std::string tiny = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'a') + "\r\n\r\n";
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(16000, 'a');
  {
    std::vector<http::HeadParser> held;
    // Stops once less than kFirst of the free part is left. It ends only because each unfinished
    // head adds to FreeHeld: the partial input breaks off inside a value, so the parser goes on
    // waiting and keeps its share.
    while (http::HeadBudget::FreeHeld() + http::HeadBudget::kFirst <= http::HeadBudget::kFreeTotal) {
      held.emplace_back(kLimit);
      std::size_t used = 0;
      ASSERT_EQ(held.back().Feed(partial, used), Status::NeedMore);
    }
    EXPECT_LE(http::HeadBudget::FreeHeld(), http::HeadBudget::kFreeTotal);
    // Filling the free part must not have touched the process budget.
    EXPECT_EQ(platform::MemoryBudget::Drawn(), drawn);
    // The free part is spent: a middling head draws on the budget, or is refused when it is spent.
    const std::size_t saved = platform::MemoryBudget::SetCeiling(drawn);
    // The ceiling equals what is drawn already, so there is no room at all: the head of 10032
    // bytes is refused, while the one of 2032 bytes stays within its first 4 KiB.
    EXPECT_EQ(Trace(middling, {}), "431");
    EXPECT_EQ(Trace(tiny, {100}).substr(0, 5), "GET /");
    // 64 KiB of room is enough for the head just refused, although the free part is still spent.
    platform::MemoryBudget::SetCeiling(drawn + 64 * 1024);
    EXPECT_EQ(Trace(middling, {100}).substr(0, 5), "GET /");
    platform::MemoryBudget::SetCeiling(saved);
  }
  EXPECT_EQ(http::HeadBudget::FreeHeld(), freeBefore);
  EXPECT_EQ(platform::MemoryBudget::Drawn(), drawn);
}

// The chunked body as one line: the data byte count and the outcome, and the bytes after it.
std::string Chunks(const std::string& input, const std::vector<std::size_t>& cuts) {
  http::ChunkedBody body;
  std::size_t start = 0;
  std::uint64_t data = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    std::size_t used = 0;
    std::uint64_t got = 0;
    // The used count covers framing and data alike, while got is the chunk data of this piece
    // alone and has to be summed over the pieces.
    auto s = body.Skip(std::string_view(input).substr(start, end - start), used, got);
    EXPECT_LE(used, end - start);
    data += got;
    if (s == http::ChunkedBody::Status::Done) return std::to_string(data) + " done rest=" + input.substr(start + used);
    // A refused body shows its error alone; the data counted before it is not compared.
    if (s == http::ChunkedBody::Status::Bad) return "400 " + std::string(body.error());
    start = end;
  }
  // What the current chunk still owes is pending: a size line of 100 is hex for 256, two bytes
  // came, so 254 remain.
  return std::to_string(data) + " more pending=" + std::to_string(body.pending());
}

TEST(ChunkedBody, TableSplitAtEveryOffset) {
  // A size of 1 followed by sixteen zeros is 2^64, which would wrap to 0 in 64 bits and pass for
  // the last chunk, so it has to be refused. In "data too long" the size is 1, so b stands where
  // the CR must be.
  const std::vector<Case> cases = {
      {"two chunks", "5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\nNEXT", "8 done rest=NEXT"},
      {"hex and extensions", "A;name=v\r\n0123456789\r\n0;x\r\n\r\n", "10 done rest="},
      {"trailer fields", "1\r\na\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", "1 done rest="},
      {"announced but not sent", "100\r\nab", "2 more pending=254"},
      {"largest 63-bit size", "7fffffffffffffff\r\n", "0 more pending=9223372036854775807"},
      {"size past 63 bits", "8000000000000000\r\n", "400 chunk size too large"},
      {"2^64", "10000000000000000\r\n", "400 chunk size too large"},
      {"no size", "\r\n", "400 malformed chunk size"},
      {"not hex", "g\r\n", "400 malformed chunk size"},
      {"bare LF after size", "5\nabcde\r\n", "400 malformed chunk size"},
      {"bare LF after extension", "5;x\r\r\n", "400 chunk line not ended by CRLF"},
      {"data too long", "1\r\nab\r\n", "400 chunk data not followed by CRLF"},
      {"bare LF in extension", "1;x\n", "400 bare LF in chunk line"},
      {"bare LF in trailer", "0\r\nX: y\n\r\n", "400 bare LF in trailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Chunks(c.input, {}), c.want);
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      // The longest input has 29 bytes, so trying all 30 * 31 / 2 = 465 pairs stays cheap. Pairs
      // with i equal to j cover the single cuts.
      for (std::size_t j = i; j <= c.input.size(); ++j) ASSERT_EQ(Chunks(c.input, {i, j}), c.want) << i << "," << j;
    }
  }
}

}  // namespace
