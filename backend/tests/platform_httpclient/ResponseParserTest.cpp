/*
 * Checks ResponseParser by turning what it reports into one line of text and comparing that with a
 * table. Replay drives a fresh parser through Feed, and through End where the connection closes,
 * and the same table is run with the bytes whole and then cut at every offset, so a result that
 * depends on how reads happen to fall shows up as a different text. A last test keeps one parser
 * for two answers in a row, with Reset between them.
 */
#include "platform/httpclient/ResponseParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::httpclient {
namespace {

using Status = ResponseParser::Status;

// One answer and the text Replay must produce for it. A text without "head" means the head itself
// was refused or never completed; "more" means the parser still waits and the connection stays
// open.
struct Case {
  std::string name;
  std::string in;
  bool close;        // the connection ends after the bytes
  std::string want;  // the events, as Replay writes them
  // Kept last so that a row may leave it out. The row that sets 64 sends a head of 124 bytes,
  // which must be refused.
  std::size_t headLimit = ResponseParser::kDefaultHeadLimit;
};

// Feeds the bytes cut at the given offsets and writes what came out: the head's facts, the body,
// and how the answer ended (with the bytes left after it).
std::string Replay(const Case& c, const std::vector<std::size_t>& cuts) {
  ResponseParser p(c.headLimit);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Offsets count from the start of the input and must not descend. Two equal offsets, or one at
    // either end, give an empty piece, so the parser is also fed nothing at all.
    pieces.push_back(std::string_view(c.in).substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(std::string_view(c.in).substr(from));
  std::string out, body;
  // Counts down over the whole input rather than the current piece, so bytes in pieces not yet fed
  // still count as left and the number is the same for every cut.
  std::size_t left = c.in.size();
  for (std::string_view piece : pieces) {
    // One piece can yield several events, such as a head, some data and the end, so what remains
    // of it is fed again until the parser asks for more or the answer ends.
    while (true) {
      std::size_t used = 0;
      std::string_view data;
      Status s = p.Feed(piece, used, data);
      EXPECT_LE(used, piece.size());
      piece.remove_prefix(used);
      left -= used;
      if (s == Status::Head) {
        const ResponseHead& h = p.head();
        out += "head " + std::to_string(h.status) + (h.keepAlive ? " keep" : " close");
        if (h.location) out += " location=" + *h.location;
        if (!h.contentEncoding.empty()) out += " coding=" + h.contentEncoding;
        out += "; ";
        continue;
      }
      if (s == Status::Data) {
        // Joined into one body because the number and size of the data events depend on the cuts;
        // only their sum can be compared.
        body.append(data);
        continue;
      }
      if (s == Status::NeedMore) {
        // Asking for more means the whole piece was taken. Bytes left here would be lost, as the
        // loop moves on to the next piece.
        EXPECT_TRUE(piece.empty());
        break;
      }
      // Starts at 1 so that the check for 0 below shows that Feed set it and took nothing of the
      // extra byte.
      std::size_t again = 1;
      std::string_view none;
      EXPECT_EQ(p.Feed("x", again, none), s) << "an ended answer stays ended";
      EXPECT_EQ(again, 0u);
      // Only a good end reports the bytes left, since they belong to the next answer: with a
      // length of 2, "{}HTTP/1.1" leaves 8. After an error the count is not part of the text.
      if (s == Status::Done) return out + "body " + body + "; done, " + std::to_string(left) + " left";
      return out + "body " + body + "; bad: " + std::string(p.error());
    }
  }
  if (!c.close) return out + "body " + body + "; more";
  // The close itself may be the proper end: a body with neither length nor chunks is complete
  // here, while 3 bytes of a promised 10 are an error.
  Status s = p.End();
  if (s == Status::Done) return out + "body " + body + "; done at close";
  return out + "body " + body + "; bad at close: " + std::string(p.error());
}

// The rows both table tests share, built once on first use.
const std::vector<Case>& Cases() {
  // The texts also fix which rule wins. A 204 has no body even with a length of 10, so the 4 bytes
  // behind its head are left over; chunked coding overrides a length of 100; interim answers give
  // no head event. The chunk size refused as too large has 16 hex digits and equals 2 to the power
  // 60.
  static const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "head 200 keep; body hello; done, 0 left"},
      {"length, next answer behind", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1", false,
       "head 200 keep; body {}; done, 8 left"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "head 200 keep; body ; done, 0 left"},
      {"bare line feeds, no reason", "HTTP/1.1 404\nContent-Length: 2\n\n{}", false,
       "head 404 keep; body {}; done, 0 left"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n", false,
       "head 200 keep; body hello!; done, 0 left"},
      {"chunked, bare line feeds, next answer behind",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\nH", false,
       "head 200 keep; body 0123456789; done, 1 left"},
      {"chunked, a CR inside an extension, trailer lines ended by bare line feeds",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a\rb\nx\n0\nT: v\nU: w\n\n", false,
       "head 200 keep; body x; done, 0 left"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, "head 200 keep; body ab; done, 0 left"},
      {"coded without chunked runs to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", true,
       "head 200 close; body abc; done at close"},
      {"no length runs to the close", "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", true,
       "head 200 close; body {\"a\":1}; done at close"},
      {"no body after 204 or 304", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\nHTTP", false,
       "head 204 keep; body ; done, 4 left"},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, "head 200 keep; body x; done, 0 left"},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, "head 200 close; body x; done, 0 left"},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false,
       "head 200 keep; body x; done, 0 left"},
      {"Connection close", "HTTP/1.1 200 OK\r\nConnection: x, close\r\nContent-Length: 1\r\n\r\nx", false,
       "head 200 close; body x; done, 0 left"},
      {"first Location, codings joined",
       "HTTP/1.1 302 Found\r\nlocation: \t/a b \r\nLocation: /c\r\nContent-Encoding: gzip\r\n"
       "content-encoding: identity\r\nContent-Length: 0\r\n\r\n",
       false, "head 302 keep location=/a b coding=gzip, identity; body ; done, 0 left"},
      {"folded and colon-less lines ignored", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nnonsense\r\nContent-Length: 1\r\n\r\nz",
       false, "head 200 keep; body z; done, 0 left"},
      {"not HTTP/1", "HTTX/1.1 200 OK\r\n\r\n", false, "body ; bad: Received HTTP/0.9 when not allowed"},
      {"bad status code", "HTTP/1.1 20 OK\r\n\r\n", false, "body ; bad: Invalid status line"},
      {"status code too long", "HTTP/1.1 2000 OK\r\n\r\n", false, "body ; bad: Invalid status line"},
      {"status code below 100", "HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\n{}", false,
       "body ; bad: Invalid status line"},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n{\"a\":1}", false,
       "body ; bad: Invalid Content-Length value"},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n{}", false,
       "head 200 keep; body {}; done, 0 left"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false,
       "body ; bad: Invalid Content-Length value"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       "body ; bad: Invalid Content-Length value"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +7\r\n\r\n{\"a\":1}", false,
       "body ; bad: Invalid Content-Length value"},
      {"not HTTP/1.x", "HTTP/2 200\r\n\r\n", false, "body ; bad: Invalid status line"},
      {"a bad status line named before a bad field", "HTTP/1.1 20 OK\r\nContent-Length: x\r\n\r\n", false,
       "body ; bad: Invalid status line"},
      {"the first bad field named", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\nContent-Length: 5\r\n\r\nhello",
       false, "body ; bad: Invalid Content-Length value"},
      {"a bad field waits for the head's end", "HTTP/1.1 200 OK\r\nContent-Length: x\r\nX: y\r\n", false,
       "body ; more"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "head 200 keep; body ; bad: Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"chunk size past 60 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", false,
       "head 200 keep; body ; bad: chunk size too large"},
      {"chunk data without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc", false,
       "head 200 keep; body a; bad: chunk data not followed by a line end"},
      {"head past its limit", "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n", false,
       "body ; bad: Too large response headers", 64},
      {"closed before anything", "", true, "body ; bad at close: EOF"},
      {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", true,
       "body ; bad at close: connection closed in the answer's head"},
      {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       "head 200 keep; body abc; bad at close: connection closed before the answer's end"},
      {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       "head 200 keep; body ab; bad at close: connection closed before the answer's end"},
  };
  return cases;
}

TEST(ResponseParser, Cases) {
  // No cuts: the whole input arrives as a single piece.
  for (const Case& c : Cases()) EXPECT_EQ(Replay(c, {}), c.want) << c.name;
}

// However the bytes are cut, the events are the same.
TEST(ResponseParser, CasesSplitAtEveryOffset) {
  for (const Case& c : Cases()) {
    for (std::size_t i = 0; i <= c.in.size(); ++i) {
      // Stops the test at the first mismatch, so one broken row does not repeat its failure for
      // every further offset.
      ASSERT_EQ(Replay(c, {i}), c.want) << c.name << " cut at " << i;
      // Pairs of cuts grow with the square of the length, so only inputs under 120 bytes get them:
      // 119 bytes already take 7260 replays. For longer ones the condition fails at once and the
      // single cut has to do.
      for (std::size_t j = i; j <= c.in.size() && c.in.size() < 120; ++j) {
        ASSERT_EQ(Replay(c, {i, j}), c.want) << c.name << " cut at " << i << " and " << j;
      }
    }
  }
}

// Reads two answers from one buffer with one parser, as on a kept connection. The first ends by
// its length of 1; the second has no length and ends only when the connection does.
TEST(ResponseParser, ResetReadsTheNextAnswer) {
  ResponseParser p;
  const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 201 OK\r\nConnection: close\r\n\r\nb";
  std::string_view rest(two);
  std::string body;
  for (int answer = 0; answer < 2; ++answer) {
    while (true) {
      std::size_t used = 0;
      std::string_view data;
      Status s = p.Feed(rest, used, data);
      // What the first answer did not use stays in the view and is where the second one starts.
      rest.remove_prefix(used);
      body.append(data);
      // The first answer leaves by Done with bytes still waiting, the second by NeedMore once the
      // buffer is empty.
      if (s == Status::Done || s == Status::NeedMore) break;
    }
    if (answer == 0) {
      EXPECT_EQ(p.head().status, 200);
      EXPECT_FALSE(p.nothingReceived());
      // Needed before the next Feed, because an ended parser takes no more bytes. It is not called
      // after the second answer, whose head is still read below.
      p.Reset();
      EXPECT_TRUE(p.nothingReceived());
    }
  }
  // Without this call the second answer would stay unfinished: its body runs to the close.
  EXPECT_EQ(p.End(), Status::Done);
  EXPECT_EQ(p.head().status, 201);
  EXPECT_FALSE(p.head().keepAlive);
  EXPECT_EQ(body, "ab");
}

}  // namespace
}  // namespace platform::httpclient
