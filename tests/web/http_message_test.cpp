// Reading requests and writing answers, byte for byte: the request line and fields, the framing
// of bodies (length, chunked, limits), pipelined requests, and what a malformed request gets.
#include "web/http_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace belvane {
namespace {

// Hands out a text in pieces of at most `step` bytes, then the end of the stream (or a failure).
class TextSource final : public ByteSource {
 public:
  // The step must be above zero: with 0, the first read of a non-empty text would return 0 and
  // look like the end of the stream. The text is taken by value and kept, so callers can pass a
  // temporary.
  TextSource(std::string text, std::size_t step, bool failAtEnd = false)
      : text_(std::move(text)), step_(step), failAtEnd_(failAtEnd) {}
  // Keeps the contract of POSIX read: a positive count for data, 0 at the end, -1 for a failure.
  // The end is sticky, since the position no longer moves once the text is used up. An empty text
  // therefore ends at the very first call.
  ssize_t read(char* buf, std::size_t size) override {
    if (pos_ == text_.size()) return failAtEnd_ ? -1 : 0;
    // The smallest of the three wins, so neither the caller's buffer nor the text is overrun. With
    // a step of 7 and a buffer at least that large, the 16 bytes of "GET / HTTP/1.1\r\n" come as
    // 7, 7 and 2, which cuts the version and the line break off from the start of the line.
    std::size_t n = std::min({size, step_, text_.size() - pos_});
    text_.copy(buf, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string text_;
  std::size_t step_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
};

struct HeadCase {
  const char* name;
  // A string with its own length, not a C string, so that a row can hold a NUL. Such a row has to
  // pass its length (29 in the table); built from the literal alone, the text would stop at the
  // NUL and test a head that is cut short.
  std::string bytes;
  ReadResult result;
  int status = 0;  // for Bad
};

// The parameter is the step given to TextSource, so each TEST_P body runs once per piece size. The
// expected results stay the same for all sizes: how the bytes are split must not change what is
// read.
class HeadTest : public ::testing::TestWithParam<std::size_t> {};

// One table for whole heads. To add a row, give the status for Bad and leave it out otherwise.
// Rows after a limit or syntax check should be wrong in one respect only, or the expected status
// may come from another check.
TEST_P(HeadTest, EachHeadReadsAsTheTableSays) {
  const std::vector<HeadCase> cases = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ReadResult::Done},
      {"line feeds alone", "GET / HTTP/1.1\nHost: a\n\n", ReadResult::Done},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", ReadResult::Done},
      {"nothing at all", "", ReadResult::Ended},
      {"ends inside the request line", "GET / HT", ReadResult::Failed},
      {"ends inside the fields", "GET / HTTP/1.1\r\nHost: a\r\n", ReadResult::Failed},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", ReadResult::Bad, 400},
      {"no version", "GET /\r\n\r\n", ReadResult::Bad, 400},
      {"a fourth part", "GET / HTTP/1.1 x\r\n\r\n", ReadResult::Bad, 400},
      {"not a method", "GE(T / HTTP/1.1\r\n\r\n", ReadResult::Bad, 400},
      {"field name beyond ASCII", "GET / HTTP/1.1\r\nH\xC3\xB6st: a\r\n\r\n", ReadResult::Bad, 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", ReadResult::Bad, 505},
      {"not a version", "GET / HTTP/1.1x\r\n\r\n", ReadResult::Bad, 400},
      {"control byte in the target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), ReadResult::Bad,
       400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\n\r\n", ReadResult::Bad, 400},
      {"cut escape in the path", "GET /a%2 HTTP/1.1\r\n\r\n", ReadResult::Bad, 400},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", ReadResult::Bad, 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ReadResult::Bad, 400},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", ReadResult::Bad, 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), ReadResult::Bad,
       400},
      {"lone CR in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", ReadResult::Bad, 400},
      {"head over 1 MiB", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x') + "\r\n\r\n",
       ReadResult::Bad, 431},
      {"head of many fields over 1 MiB",
       [] {
         // Many short fields of 112 bytes each, where the row above has a single long one. No line
         // here comes near the limit, so the row passes only if the sizes are added up over the
         // whole head.
         std::string s = "GET / HTTP/1.1\r\n";
         while (s.size() <= kMaxHeadBytes) s += "X-Filler: " + std::string(100, 'y') + "\r\n";
         // The blank line makes the head complete and well formed, which leaves its size as the
         // one reason to refuse it.
         return s + "\r\n";
       }(),
       ReadResult::Bad, 431},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ReadResult::Bad, 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", ReadResult::Bad, 400},
      {"list of lengths", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", ReadResult::Bad, 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       ReadResult::Bad, 400},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n",
       ReadResult::Bad, 400},
      {"coding and length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       ReadResult::Bad, 400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       ReadResult::Bad, 400},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       ReadResult::Bad, 501},
      {"another expectation", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", ReadResult::Bad, 417},
      {"HTTP/1.0 has no expectations", "POST / HTTP/1.0\r\nExpect: 200-ok\r\n\r\n",
       ReadResult::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Source, reader and request are made anew for each row, so bytes a refused head leaves unread
    // can't reach the next row.
    TextSource source(c.bytes, GetParam());
    MessageReader in(source);
    WebRequest req;
    RequestFraming framing;
    HeadRead got = readRequestHead(in, req, framing);
    EXPECT_EQ(got.result, c.result);
    // Compared for the other results too: rows without a status expect 0, so Done, Ended and
    // Failed must not report one.
    EXPECT_EQ(got.status, c.status);
  }
}

// One request that shows what is decoded and what is left alone, then reads its body through the
// same reader.
TEST_P(HeadTest, FieldsAndTargetAreKeptAsSent) {
  TextSource source(
      "POST /x/../st%61tus.json?a=%2F&b=+ HTTP/1.1\r\n"
      "Host:\t 127.0.0.1:4457 \t\r\n"
      "host: localhost\r\n"
      "Origin:\r\n"
      "X-Odd: caf\xC3\xA9 \"q\"\r\n"
      "Content-Length: 3\r\n"
      "\r\n"
      "abc",
      GetParam());
  MessageReader in(source);
  WebRequest req;
  RequestFraming framing;
  ASSERT_EQ(readRequestHead(in, req, framing).result, ReadResult::Done);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/x/../st%61tus.json?a=%2F&b=+");
  // Only the escape is decoded (%61 is "a"); the ".." segment is not resolved. Code that compares
  // paths sees it as it was sent.
  EXPECT_EQ(req.path, "/x/../status.json");
  // The query keeps its escapes: %2F and + are still undecoded here, so whoever splits it into
  // fields has to decode them afterwards.
  EXPECT_EQ(req.rawQuery(), "a=%2F&b=+");
  EXPECT_EQ(req.version, "HTTP/1.1");
  // "Host" and "host" count as the same field, and both are kept. A caller that needs exactly one
  // must look at the count, since header() below returns just the first, without the blanks and
  // tabs around it.
  EXPECT_EQ(req.headerCount("HOST"), 2u);
  EXPECT_EQ(req.header("Host"), "127.0.0.1:4457");
  // An empty field is present. The value alone can't tell it from a missing one, as header() gives
  // "" here, hence the separate question.
  EXPECT_TRUE(req.hasHeader("origin"));
  EXPECT_EQ(req.header("Origin"), "");
  EXPECT_FALSE(req.hasHeader("Referer"));
  // Bytes beyond ASCII pass unchanged in a value, while the table above refuses them in a field
  // name.
  EXPECT_EQ(req.header("x-odd"), "caf\xC3\xA9 \"q\"");
  EXPECT_EQ(framing.contentLength, 3u);
  EXPECT_FALSE(framing.chunked);
  EXPECT_TRUE(framing.keepAlive);
  std::string body;
  // The body must come from the reader that read the head: with large pieces, "abc" has already
  // left the source and sits in the reader's buffer.
  EXPECT_EQ(readBody(in, framing, 100, body), BodyRead::Complete);
  EXPECT_EQ(body, "abc");
}

// HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. "close" wins over
// "keep-alive" in the same list, letter case is ignored, and a word such as "upgrade" leaves the
// version's default.
TEST_P(HeadTest, ConnectionFateFollowsVersionAndConnectionField) {
  struct Case {
    std::string version;
    std::string connection;  // empty: no field
    bool keepAlive;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Keep-Alive, CLOSE", false},
      {"HTTP/1.1", "upgrade", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "keep-alive, close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.connection);
    std::string bytes = "GET / " + c.version + "\r\n";
    // An empty entry leaves the whole field out instead of sending it without a value, so those
    // rows test the bare default of the version.
    if (!c.connection.empty()) bytes += "Connection: " + c.connection + "\r\n";
    TextSource source(bytes + "\r\n", GetParam());
    MessageReader in(source);
    WebRequest req;
    RequestFraming framing;
    ASSERT_EQ(readRequestHead(in, req, framing).result, ReadResult::Done);
    EXPECT_EQ(framing.keepAlive, c.keepAlive);
  }
}

struct BodyCase {
  const char* name;
  // Each field brings its own line break, as the text is put between the request line and the
  // blank line that ends the head.
  std::string fields;  // framing fields of the head
  std::string bytes;   // what follows the head
  // The most body bytes readBody may accept, counted without the chunk framing: a body of exactly
  // 10 passes a limit of 10, while two chunks of 6 make 12 and are TooLarge.
  std::size_t limit;
  BodyRead result;
  std::string body = "";  // when Complete
};

// Chunk sizes are hexadecimal, so "A" announces ten bytes. The size too large to count has 17
// digits and equals 2^64, one more than 64 bits can hold. Broken framing is Bad, a stream that
// stops early is Failed.
TEST_P(HeadTest, BodiesAreFramedAsTheTableSays) {
  const std::vector<BodyCase> cases = {
      {"by length", "Content-Length: 5\r\n", "hello", 10, BodyRead::Complete, "hello"},
      {"length zero", "Content-Length: 0\r\n", "", 10, BodyRead::Complete, ""},
      {"length at the limit", "Content-Length: 10\r\n", "0123456789", 10, BodyRead::Complete,
       "0123456789"},
      {"length over the limit", "Content-Length: 11\r\n", "0123456789a", 10, BodyRead::TooLarge},
      {"stream ends early", "Content-Length: 5\r\n", "hel", 10, BodyRead::Failed},
      {"chunked", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 100,
       BodyRead::Complete, "abc0123456789"},
      {"chunked, letter case and extensions", "Transfer-Encoding: Chunked\r\n",
       "3;name=value\r\nabc\r\n0 ; x\r\n\r\n", 100, BodyRead::Complete, "abc"},
      {"chunked with trailers", "Transfer-Encoding: chunked\r\n",
       "2\r\nab\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 100, BodyRead::Complete, "ab"},
      {"chunk size not hexadecimal", "Transfer-Encoding: chunked\r\n", "g\r\nabc\r\n0\r\n\r\n", 100,
       BodyRead::Bad},
      {"chunk size empty", "Transfer-Encoding: chunked\r\n", "\r\nabc\r\n0\r\n\r\n", 100,
       BodyRead::Bad},
      {"chunk longer than its size", "Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n",
       100, BodyRead::Bad},
      {"chunk size too large to count", "Transfer-Encoding: chunked\r\n", "10000000000000000\r\n",
       100, BodyRead::Bad},
      {"trailers over 1 MiB", "Transfer-Encoding: chunked\r\n",
       [] {
         std::string s = "1\r\nx\r\n0\r\n";
         // The first 9 bytes of the text are chunk framing and data, not trailers. The extra 100
         // makes sure that the trailers alone exceed the limit. The body itself is a single byte,
         // so its own limit of 100 plays no part.
         while (s.size() <= kMaxHeadBytes + 100)
           s += "X-Trailer: " + std::string(100, 't') + "\r\n";
         return s + "\r\n";
       }(),
       100, BodyRead::Bad},
      {"chunks over the limit", "Transfer-Encoding: chunked\r\n",
       "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n", 10, BodyRead::TooLarge},
      {"chunked stream ends early", "Transfer-Encoding: chunked\r\n", "6\r\nabc", 100,
       BodyRead::Failed},
      {"chunked without its last chunk", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n", 100,
       BodyRead::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextSource source("POST /pair HTTP/1.1\r\n" + c.fields + "\r\n" + c.bytes, GetParam());
    MessageReader in(source);
    WebRequest req;
    RequestFraming framing;
    // Fatal, because without a head that was read the framing says nothing about how to read the
    // body.
    ASSERT_EQ(readRequestHead(in, req, framing).result, ReadResult::Done);
    std::string body;
    EXPECT_EQ(readBody(in, framing, c.limit, body), c.result);
    // What the string holds after any other result is left open, so callers should not use a
    // partial body.
    if (c.result == BodyRead::Complete) {
      EXPECT_EQ(body, c.body);
    }
  }
}

// Four requests back to back with nothing between them. Each read must use up exactly its own
// bytes, including the blank line after the last chunk; one byte too many or too few would spoil
// the next request line.
TEST_P(HeadTest, PipelinedRequestsWaitInTheBuffer) {
  TextSource source(
      "POST /pair HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
      "GET /status.json HTTP/1.1\r\n\r\n"
      "POST /unpair HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"
      "GET / HTTP/1.1\r\n\r\n",
      GetParam());
  // One reader for the whole connection. In the run with the largest pieces, the first read takes
  // in all four requests, so a new reader per request would lose those already buffered.
  MessageReader in(source);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    WebRequest req;
    RequestFraming framing;
    ASSERT_EQ(readRequestHead(in, req, framing).result, ReadResult::Done) << i;
    std::string body;
    // A GET without framing fields has no body to read. Its string stays empty, which is why the
    // expected entries for GET end in a blank.
    if (framing.hasBody()) {
      ASSERT_EQ(readBody(in, framing, 100, body), BodyRead::Complete);
    }
    seen.push_back(req.method + " " + req.path + " " + body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /pair x", "GET /status.json ", "POST /unpair ok",
                                            "GET / "}));
  WebRequest req;
  RequestFraming framing;
  // The stream ends between two requests, which is an ordinary close and not a Failed read.
  EXPECT_EQ(readRequestHead(in, req, framing).result, ReadResult::Ended);
}

TEST_P(HeadTest, AFailingSourceIsAFailureNotAnEnd) {
  // The source breaks off with -1 after a full request line. Inside a head, a read error and an
  // early end both come out as Failed.
  TextSource source("GET / HTTP/1.1\r\n", GetParam(), /*failAtEnd=*/true);
  MessageReader in(source);
  WebRequest req;
  RequestFraming framing;
  EXPECT_EQ(readRequestHead(in, req, framing).result, ReadResult::Failed);
}

TEST_P(HeadTest, ExpectContinueIsNotedForHttp11Only) {
  // The loop variable is a std::string so that + joins the texts and == compares their contents;
  // the list itself holds plain character pointers.
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    TextSource source(
        "POST /pair " + version + "\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\nx",
        GetParam());
    MessageReader in(source);
    WebRequest req;
    RequestFraming framing;
    ASSERT_EQ(readRequestHead(in, req, framing).result, ReadResult::Done);
    // The value matches in any letter case. Under HTTP/1.0 the field is ignored, and the head
    // still reads as Done.
    EXPECT_EQ(framing.expectContinue, version == "HTTP/1.1") << version;
  }
}

// Read a byte at a time, a few at a time, and in large pieces.
INSTANTIATE_TEST_SUITE_P(Pieces, HeadTest, ::testing::Values(1, 7, 1 << 20));

TEST(ResponseHeadTest, StatusFieldsLengthAndConnectionFate) {
  WebResponse res;
  res.status = 303;
  res.setHeader("Location", "/?msg=Saved.");
  res.setHeader("location", "/?msg=Paired.");  // replaces, whatever the letter case
  res.setContent("<p>x</p>", "text/html; charset=utf-8");
  EXPECT_EQ(res.header("LOCATION"), "/?msg=Paired.");
  // The replacing call also sets the spelling of the name, hence "location". The answer's own
  // fields come first in the order they were set, then the added ones. KeepAlive writes no
  // Connection field, as staying open is what HTTP/1.1 does by default.
  EXPECT_EQ(responseHead(res, Persistence::KeepAlive),
            "HTTP/1.1 303 See Other\r\n"
            "location: /?msg=Paired.\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 8\r\n"
            "\r\n");
  // Without content the length is still written, as 0; on a connection that stays open, the client
  // needs it to know where the answer ends.
  WebResponse empty;
  empty.status = 404;
  EXPECT_EQ(responseHead(empty, Persistence::Close),
            "HTTP/1.1 404 Not Found\r\nX-Content-Type-Options: nosniff\r\nContent-Length: "
            "0\r\nConnection: close\r\n\r\n");
  empty.status = 200;
  // An HTTP/1.0 client expects the connection to close, so staying open has to be said outright.
  EXPECT_EQ(responseHead(empty, Persistence::KeepAlive10),
            "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: "
            "0\r\nConnection: keep-alive\r\n\r\n");
  // An answer that sets the field itself keeps it where it stands, once.
  WebResponse plain;
  plain.status = 403;
  plain.setHeader("X-Content-Type-Options", "nosniff");
  plain.setContent("no\n", "text/plain; charset=utf-8");
  EXPECT_EQ(responseHead(plain, Persistence::Close),
            "HTTP/1.1 403 Forbidden\r\nX-Content-Type-Options: nosniff\r\nContent-Type: "
            "text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace belvane
