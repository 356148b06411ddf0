/*
 * Feeds request heads to RequestReader and checks that the outcome depends on the bytes alone, not
 * on how they arrive. feedPieces plays the caller: it hands over a growing prefix of a message
 * and, at kDone, takes the Request into an Outcome. readEveryWay runs one message whole, split and
 * byte by byte, with ParseHead beside it, and compares the results with expectSame; the tables of
 * accepted and refused messages go through it. Tests of the size limit, pipelining and repeated
 * results drive feedPieces, ParseHead or a reader directly. An Outcome read in place views its
 * message, which must therefore outlive it.
 */
#include "http/core/request_reader.h"

#include "http/core/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

using namespace std::string_view_literals;

// What a reader made of a message: the outcome, where it was reached, and
// the request read.
struct Outcome {
  // Stays kNeedMore for an empty message, since feedPieces then makes no call to Feed.
  ReadState State = ReadState::kNeedMore;
  ReadError Error = ReadError::kNone;
  int Status = 0;
  size_t Consumed = 0;  // bytes of the message taken in all
  // Set only at kDone. After an error it is as made by default, so two refused outcomes still
  // compare equal in expectSame.
  Request Head;
  // What Head views, besides the message itself: the last input, when the
  // input moved, and the reader.
  std::shared_ptr<const std::string> Input;
  // Held by pointer so that the reader keeps its address when an Outcome is returned or copied. A
  // short decoded path can lie inside the reader's own string object, and a reader held by value
  // would leave Head viewing the old place.
  std::shared_ptr<RequestReader> Reader;
};

// Copies nothing, so the bytes must live until the call that gets the span returns. A literal
// passed here loses its terminating NUL on the way through string_view: "\r" is a span of one
// byte.
std::span<const char> spanOf(std::string_view s) { return {s.data(), s.size()}; }

// Where the caller keeps the input between calls: in place, or in a new
// buffer each time (as when it grows), which the reader must not mind.
enum class Input { kInPlace, kMoved };

// Feeds the message as it would arrive in pieces of the given sizes (the
// last piece takes the rest): each Feed gets all of the message that has
// arrived, as the reader's caller keeps it. Stops at the first result that
// is not kNeedMore.
Outcome feedPieces(std::string_view message, const std::vector<size_t>& sizes,
                   Input input = Input::kInPlace) {
  Outcome out;
  out.Reader = std::make_shared<RequestReader>();
  RequestReader& reader = *out.Reader;
  size_t arrived = 0;
  size_t piece = 0;
  // A piece of size 0 still makes a call, with the same bytes as before. For sizes {0} the reader
  // first gets an empty input and then the whole message.
  while (arrived < message.size()) {
    size_t size = message.size() - arrived;
    // Cut to what is left, so sizes may add up to more than the message. With 5 bytes and sizes
    // {2}, the calls get the first 2 bytes and then all 5.
    if (piece < sizes.size()) size = std::min(size, sizes[piece++]);
    arrived += size;
    // The prefix starts at 0 and not at the new piece, because Feed requires the bytes of the
    // previous call at the front of its input.
    std::string_view bytes = message.substr(0, arrived);
    if (input == Input::kMoved) {
      // The previous buffer is freed, so a reader that kept a pointer into
      // it reads freed memory (which the address sanitizer reports).
      out.Input = std::make_shared<const std::string>(bytes);
      // The new buffer was copied from message, not from the old buffer, so freeing the old one in
      // the assignment above loses nothing.
      bytes = *out.Input;
    }
    const ReadResult r = reader.Feed(spanOf(bytes));
    out.State = r.State;
    out.Error = r.Error;
    out.Status = r.Status;
    out.Consumed = r.Consumed;
    // Take() may only follow kDone. It is called before the loop can replace the input, because
    // the Request views the bytes of this very call.
    if (r.State == ReadState::kDone) out.Head = reader.Take();
    // Going on after kDone would feed the same bytes again as a new head, and with kMoved would
    // free the buffer that Head views.
    if (r.State != ReadState::kNeedMore) break;
    // Reached only for kNeedMore, when the caller may not drop input yet.
    EXPECT_EQ(r.Consumed, 0u);
  }
  return out;
}

using FieldPairs = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings of their own, so that two requests viewing different
// buffers can be compared by content, in order, with repeated fields kept apart.
FieldPairs fieldsOf(const Request& r) {
  FieldPairs fields;
  for (const FieldView& f : r.Fields) fields.emplace_back(f.Name, f.Value);
  // Walking the fields must give as many as size() claims.
  EXPECT_EQ(fields.size(), r.Fields.size());
  return fields;
}

// Uses EXPECT throughout, so one run reports every difference and not just the first. Input and
// Reader are left out: they only keep the viewed bytes alive and differ between runs by design.
void expectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.State, b.State);
  EXPECT_EQ(a.Error, b.Error) << ToString(a.Error) << " vs " << ToString(b.Error);
  EXPECT_EQ(a.Status, b.Status);
  EXPECT_EQ(a.Consumed, b.Consumed);
  const Request& x = a.Head;
  const Request& y = b.Head;
  EXPECT_EQ(x.Method, y.Method);
  EXPECT_EQ(x.Target, y.Target);
  EXPECT_EQ(x.Path, y.Path);
  EXPECT_EQ(x.RawQuery, y.RawQuery);
  EXPECT_EQ(x.HasQuery, y.HasQuery);
  EXPECT_EQ(x.PathIsClean, y.PathIsClean);
  EXPECT_EQ(x.Major, y.Major);
  EXPECT_EQ(x.Minor, y.Minor);
  EXPECT_EQ(x.Host, y.Host);
  EXPECT_EQ(x.Framing, y.Framing);
  EXPECT_EQ(x.ContentLength, y.ContentLength);
  EXPECT_EQ(x.ExpectContinue, y.ExpectContinue);
  EXPECT_EQ(x.KeepAlive, y.KeepAlive);
  EXPECT_EQ(fieldsOf(x), fieldsOf(y));
}

// Reads the message in one piece, split in two at every offset, and one byte
// at a time; all must agree. Returns the one-piece outcome.
Outcome readEveryWay(std::string_view message) {
  // No sizes means that the single piece takes the whole message.
  const Outcome whole = feedPieces(message, {});
  // Must stay in scope during the comparison below. The Outcome built there has null owners, so
  // its Head relies on parse for the reader and on message for the bytes.
  const HeadParse parse = ParseHead(message);
  expectSame(whole, Outcome{parse.Result.State, parse.Result.Error,
                            parse.Result.Status, parse.Result.Consumed,
                            parse.Head, nullptr, nullptr});
  // Both ends are included: 0 makes an empty first call, and message.size() delivers the whole
  // message in the first piece. The offsets between put the split inside a CRLF, a percent escape
  // or a field name in turn.
  for (size_t at = 0; at <= message.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    expectSame(whole, feedPieces(message, {at}));
  }
  SCOPED_TRACE("byte by byte");
  // The parentheses matter: they make message.size() elements of value 1, where braces would make
  // a list of two sizes.
  expectSame(whole, feedPieces(message, std::vector<size_t>(message.size(), 1)));
  SCOPED_TRACE("byte by byte, the input moved each time");
  // The prefix is copied for each byte, so the cost grows with the square of the length. That
  // suits the short messages of the tables, not a head near the limit.
  expectSame(whole, feedPieces(message, std::vector<size_t>(message.size(), 1), Input::kMoved));
  return whole;
}

// Lists heads that must be accepted and what the reader makes of them. Leniency is pinned here as
// much as strictness: bare LF line ends, empty lines before the request line, an unknown method
// and an empty Host value are all taken.
TEST(RequestReaderTest, ReadsHeads) {
  static const struct {
    std::string_view Message;
    std::string_view Method;
    // The path after percent-decoding: "/pipp%6F" gives "/pippo". A "%00" becomes a real NUL, so
    // that row needs an sv literal, which keeps its full length. An absolute target without a path
    // gives an empty one, and CONNECT gives the host and port.
    std::string_view Path;
    // Tells "/?" from "/": both have an empty query, but only the first has a question mark.
    bool HasQuery;
    // The query stays undecoded and its escapes unchecked, so "%zz" is accepted here although the
    // same escape in a path is refused.
    std::string_view Query;
    int Minor;
    std::string_view Host;
    // A Content-Length of 0 gives kNone and not kLength, just as when the field is absent.
    BodyFraming Framing;
    // Equal repeated lengths count as one, so "5, 5" followed by "005" gives 5. The largest value
    // taken is 18446744073709551615, the top of uint64_t; the table of refusals has the number one
    // above it.
    uint64_t Length;
    // Matched without regard to case, and set only for HTTP/1.1 here: the HTTP/1.0 row with the
    // same expectation is accepted but gives false.
    bool ExpectContinue;
    // Without a Connection field, HTTP/1.1 keeps the connection and HTTP/1.0 does not. The field
    // can change either, and close wins when both options are listed: "keep-alive, close" gives
    // false.
    bool KeepAlive;
  } kCases[] = {
      {"GET /pippo HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/pippo",
       false, "", 1, "example.com", BodyFraming::kNone, 0, false, true},
      {"GET /pipp%6F?a=1&b=%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/pippo",
       true, "a=1&b=%zz", 1, "x", BodyFraming::kNone, 0, false, true},
      {"GET /? HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", true, "", 1, "x",
       BodyFraming::kNone, 0, false, true},
      {"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a\0b"sv, false, "", 1,
       "x", BodyFraming::kNone, 0, false, true},
      // Bare LF line ends.
      {"GET / HTTP/1.1\nHost: x\n\n", "GET", "/", false, "", 1, "x",
       BodyFraming::kNone, 0, false, true},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", "GET", "/", false, "", 1, "x",
       BodyFraming::kNone, 0, false, true},
      // Empty lines before the request line are skipped.
      {"\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", false, "", 1,
       "x", BodyFraming::kNone, 0, false, true},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", false, "", 0, "",
       BodyFraming::kNone, 0, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", false,
       "", 0, "", BodyFraming::kNone, 0, false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "GET", "/",
       false, "", 0, "", BodyFraming::kNone, 0, false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, CLOSE\r\n\r\n", "GET",
       "/", false, "", 1, "x", BodyFraming::kNone, 0, false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", "GET",
       "/", false, "", 1, "x", BodyFraming::kNone, 0, false, true},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", "GET", "/", false, "", 2, "x",
       BodyFraming::kNone, 0, false, true},
      {"GET http://example.com:8080/a%20b?q HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET", "/a b", true, "q", 1, "example.com:8080", BodyFraming::kNone, 0,
       false, true},
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
       "", false, "", 1, "example.com", BodyFraming::kNone, 0, false, true},
      {"GET http://example.com/ HTTP/1.0\r\n\r\n", "GET", "/", false, "", 0,
       "example.com", BodyFraming::kNone, 0, false, false},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "CONNECT", "example.com:443", false, "", 1, "example.com:443",
       BodyFraming::kNone, 0, false, true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", false, "", 1,
       "x", BodyFraming::kNone, 0, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "POST", "/",
       false, "", 1, "x", BodyFraming::kLength, 5, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\ncontent-length: 5, 5\r\n"
       "CONTENT-LENGTH: 005\r\n\r\n",
       "POST", "/", false, "", 1, "x", BodyFraming::kLength, 5, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n"
       "\r\n",
       "POST", "/", false, "", 1, "x", BodyFraming::kLength,
       18446744073709551615u, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "POST", "/",
       false, "", 1, "x", BodyFraming::kNone, 0, false, true},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", "POST", "/", false, "",
       0, "", BodyFraming::kLength, 3, false, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST", "/", false, "", 1, "x", BodyFraming::kChunked, 0, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked\r\n\r\n",
       "POST", "/", false, "", 1, "x", BodyFraming::kChunked, 0, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
       "Content-Length: 9\r\n\r\n",
       "POST", "/", false, "", 1, "x", BodyFraming::kLength, 9, true, true},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n",
       "POST", "/", false, "", 0, "", BodyFraming::kLength, 9, false, false},
      {"GET / HTTP/1.1\r\nHost:   x  \t\r\n\r\n", "GET", "/", false, "", 1, "x",
       BodyFraming::kNone, 0, false, true},
      {"GET / HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", "GET", "/", false, "", 1,
       "[::1]:3000", BodyFraming::kNone, 0, false, true},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", false, "", 1, "",
       BodyFraming::kNone, 0, false, true},
      {"M-SEARCH! /x HTTP/1.1\r\nHost: x\r\n\r\n", "M-SEARCH!", "/x", false, "",
       1, "x", BodyFraming::kNone, 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Message));
    const Outcome out = readEveryWay(c.Message);
    // ASSERT ends the test at the first message refused, since Head would then hold nothing worth
    // comparing.
    ASSERT_EQ(out.State, ReadState::kDone) << ToString(out.Error);
    // These messages hold a head and nothing after it, so all bytes are consumed, the empty lines
    // before a request line among them.
    EXPECT_EQ(out.Consumed, c.Message.size());
    const Request& r = out.Head;
    EXPECT_EQ(r.Method, c.Method);
    EXPECT_EQ(r.Path, c.Path);
    EXPECT_EQ(r.HasQuery, c.HasQuery);
    EXPECT_EQ(r.RawQuery, c.Query);
    EXPECT_EQ(r.Major, 1);
    EXPECT_EQ(r.Minor, c.Minor);
    EXPECT_EQ(r.Host, c.Host);
    EXPECT_EQ(r.Framing, c.Framing);
    EXPECT_EQ(r.ContentLength, c.Length);
    EXPECT_EQ(r.ExpectContinue, c.ExpectContinue);
    EXPECT_EQ(r.KeepAlive, c.KeepAlive);
  }
}

// Blanks are trimmed only at the ends of a value: the tab and the double space inside X-Text
// survive, while X-Blank, made of blanks alone, becomes empty. Names keep their case and repeated
// fields stay separate.
TEST(RequestReaderTest, KeepsFieldsAsSent) {
  const Outcome out = readEveryWay(
      "GET / HTTP/1.1\r\nHost: x\r\nX-Empty:\r\nX-Text: caf\xC3\xA9 \t au  lait"
      "\t\r\nx-dup: 1\r\nX-DUP: 2\r\nX-Colons: a:b::\r\nX-Blank: \t \r\n\r\n");
  ASSERT_EQ(out.State, ReadState::kDone);
  const FieldPairs want = {{"Host", "x"},
                           {"X-Empty", ""},
                           {"X-Text", "caf\xC3\xA9 \t au  lait"},
                           {"x-dup", "1"},
                           {"X-DUP", "2"},
                           {"X-Colons", "a:b::"},
                           {"X-Blank", ""}};
  EXPECT_EQ(fieldsOf(out.Head), want);
  // The lookup ignores case and gives the first match: x-dup, with value 1, comes before X-DUP.
  EXPECT_EQ(out.Head.FieldValue("X-Dup"), "1");
  EXPECT_EQ(out.Head.FieldValue("x-text"), "caf\xC3\xA9 \t au  lait");
  // An absent field gives the same empty value as X-Empty, so FieldValue alone cannot tell the two
  // apart.
  EXPECT_EQ(out.Head.FieldValue("Missing"), "");
  EXPECT_EQ(out.Head.Target, "/");
}

// Pins both the status and the reason for each refusal. Many rows have one fault; those with two
// fix which check comes first, so reordering checks in the reader can fail here even though the
// message is still refused.
TEST(RequestReaderTest, RefusesWithExactStatus) {
  static const struct {
    // Rows with a NUL byte use sv literals, because a plain literal would end at the NUL and test
    // a shorter message.
    std::string_view Message;
    int Status;
    // Shows the precedence: "GET /%zz HTTP/2.0" is refused for its version and not its escape,
    // "PRI * HTTP/2.0" for the asterisk and not its version, and gzip together with a
    // Content-Length for the pair and not the unsupported coding.
    ReadError Error;
  } kCases[] = {
      // Versions.
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, ReadError::kVersionNotSupported},
      {"GET / HTTP/0.9\r\n\r\n", 505, ReadError::kVersionNotSupported},
      {"GET / HTTP/3.1\r\n\r\n", 505, ReadError::kVersionNotSupported},
      {"GET /%zz HTTP/2.0\r\n\r\n", 505, ReadError::kVersionNotSupported},
      {"GET / HTTP/1.10\r\n\r\n", 400, ReadError::kBadVersion},
      {"GET / HTTP/11.1\r\n\r\n", 400, ReadError::kBadVersion},
      {"GET / HTTP/1\r\n\r\n", 400, ReadError::kBadVersion},
      {"GET / http/1.1\r\n\r\n", 400, ReadError::kBadVersion},
      {"GET / HTTP/1.x\r\n\r\n", 400, ReadError::kBadVersion},
      // The asterisk form and the HTTP/2 preface.
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, ReadError::kAsteriskNotOptions},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kAsteriskNotOptions},
      {"options * HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kAsteriskNotOptions},
      {"CONNECT * HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kAsteriskNotOptions},
      // The request line.
      {"GET /\r\n\r\n", 400, ReadError::kBadRequestLine},
      {"GET\r\n\r\n", 400, ReadError::kBadRequestLine},
      {"GET  / HTTP/1.1\r\n\r\n", 400, ReadError::kBadRequestLine},
      {"GET / HTTP/1.1 \r\n\r\n", 400, ReadError::kBadRequestLine},
      {"GET / x HTTP/1.1\r\n\r\n", 400, ReadError::kBadRequestLine},
      {" GET / HTTP/1.1\r\n\r\n", 400, ReadError::kBadRequestLine},
      {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadMethod},
      {"G\tT / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadMethod},
      {"GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", 400, ReadError::kBadLineEnd},
      {"GET / HTTP/1.1\rHost: x\r\n\r\n", 400, ReadError::kBadLineEnd},
      // The target.
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadEscape},
      {"GET /% HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadEscape},
      {"GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadEscape},
      {"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kControlInTarget},
      {"GET /a\x7F HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kControlInTarget},
      {"GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kControlInTarget},
      {"GET /a\0 HTTP/1.1\r\nHost: x\r\n\r\n"sv, 400,
       ReadError::kControlInTarget},
      {"GET /?\x1B HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kControlInTarget},
      {"GET pippo HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadTarget},
      {"GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kBadTarget},
      {"GET ftp://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kBadTarget},
      {"GET http://u@example.com/ HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kBadTarget},
      {"GET http:///x HTTP/1.1\r\nHost: x\r\n\r\n", 400, ReadError::kBadTarget},
      {"CONNECT example.com HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       ReadError::kBadTarget},
      // Field lines.
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, ReadError::kBadFieldLine},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, ReadError::kBadFieldName},
      {"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", 400, ReadError::kBadFieldName},
      {"GET / HTTP/1.1\r\n: x\r\nHost: x\r\n\r\n", 400, ReadError::kBadFieldName},
      {"GET / HTTP/1.1\r\nHo\"st: x\r\n\r\n", 400, ReadError::kBadFieldName},
      {"GET / HTTP/1.1\r\nHo\xC3\xA9st: x\r\n\r\n", 400,
       ReadError::kBadFieldName},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"sv, 400,
       ReadError::kBadFieldValue},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n", 400,
       ReadError::kBadFieldValue},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7F\r\n\r\n", 400,
       ReadError::kBadFieldValue},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400,
       ReadError::kBadLineEnd},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400,
       ReadError::kObsFold},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", 400,
       ReadError::kObsFold},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400, ReadError::kObsFold},
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", 400, ReadError::kMissingHost},
      {"GET / HTTP/1.2\r\n\r\n", 400, ReadError::kMissingHost},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", 400, ReadError::kMissingHost},
      {"GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400, ReadError::kManyHosts},
      {"GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, ReadError::kManyHosts},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ReadError::kBadHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, ReadError::kBadHost},
      {"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, ReadError::kBadHost},
      {"GET / HTTP/1.1\r\nHost: a\\b\r\n\r\n", 400, ReadError::kBadHost},
      {"GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, ReadError::kBadHost},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, ReadError::kBadHost},
      {"GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400, ReadError::kBadHost},
      {"GET http://example.com/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
       ReadError::kBadHost},
      // Content-Length.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", 400,
       ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400,
       ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\n", 400,
       ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5 5\r\n\r\n", 400,
       ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400,
       ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5,\r\n\r\n", 400,
       ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n"
       "\r\n",
       400, ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999"
       "\r\n\r\n",
       400, ReadError::kBadContentLength},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Content-Length: 6\r\n\r\n",
       400, ReadError::kContentLengthMismatch},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n", 400,
       ReadError::kContentLengthMismatch},
      // Never a body that could be read two ways.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400, ReadError::kLengthWithTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\n",
       400, ReadError::kLengthWithTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 5\r\n\r\n",
       400, ReadError::kLengthWithTransferEncoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       ReadError::kTransferEncodingInHttp10},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"
       "\r\n",
       400, ReadError::kBadTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400, ReadError::kBadTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", 400,
       ReadError::kBadTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chun ked\r\n\r\n", 400,
       ReadError::kBadTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \"chunked\"\r\n\r\n",
       400, ReadError::kBadTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       " , chunked\r\n\r\n",
       400, ReadError::kObsFold},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n", 400,
       ReadError::kBadFieldName},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501, ReadError::kUnsupportedCoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       501, ReadError::kUnsupportedCoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       ReadError::kUnsupportedCoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 501,
       ReadError::kUnsupportedCoding},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;a=b\r\n\r\n",
       501, ReadError::kUnsupportedCoding},
      // Expect.
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue, foo\r\n\r\n", 417,
       ReadError::kExpectation},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", 417,
       ReadError::kExpectation},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", 417,
       ReadError::kExpectation},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Expect: x\r\n\r\n",
       417, ReadError::kExpectation},
      {"POST / HTTP/1.0\r\nExpect: x\r\n\r\n", 417, ReadError::kExpectation},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Message));
    const Outcome out = readEveryWay(c.Message);
    ASSERT_EQ(out.State, ReadState::kError);
    // The status alone would not do: many different errors share 400.
    EXPECT_EQ(out.Status, c.Status);
    EXPECT_EQ(out.Error, c.Error)
        << ToString(out.Error) << " instead of " << ToString(c.Error);
  }
}

TEST(RequestReaderTest, RefusesThePrefaceAfterItsRequestLine) {
  const std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const Outcome out = readEveryWay(preface);
  EXPECT_EQ(out.Status, 400);
  // The refusal comes at the end of the first line, after 16 bytes, so neither the blank line nor
  // the "SM" that follows is read.
  EXPECT_EQ(out.Consumed, std::string_view("PRI * HTTP/2.0\r\n").size());
}

// A head of exactly size bytes: the request line, a Host field, a padding
// field that takes the rest, and the blank line.
std::string headOfSize(size_t size, std::string_view request_line =
                                        "GET / HTTP/1.1\r\n") {
  std::string head(request_line);
  head += "Host: x\r\nX-Pad: ";
  // The 4 is for the two line ends appended last. With the default request line, fixed is 16 + 16
  // + 4 = 36, so a size of 100 gets 64 bytes of padding. A size below fixed would wrap the
  // unsigned subtraction in the next line.
  const size_t fixed = head.size() + 4;
  head.append(size - fixed, 'p');
  head += "\r\n\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

// Uses feedPieces with chosen splits and not readEveryWay, which would read a head of over a
// million bytes once for each of its offsets.
TEST(RequestReaderTest, HeadLimitFallsOnTheSameByteHoweverSplit) {
  constexpr size_t kLimit = RequestReader::kMaxHeadBytes;
  // Repeats the limit as a number, 1048576 + 4096, so that a change to the constant in the header
  // does not pass unnoticed.
  static_assert(kLimit == 1'052'672);
  static const struct {
    size_t Size;
    ReadState State;
  } kCases[] = {
      {kLimit - 1, ReadState::kDone},
      {kLimit, ReadState::kDone},
      {kLimit + 1, ReadState::kError},
      {kLimit + 1000, ReadState::kError},
  };
  // The repeated sizes add up to more than the longest input. The last two lists put a split right
  // at the limit: for a head of kLimit + 1 bytes, the byte that is too many arrives in a call of
  // its own.
  const std::vector<std::vector<size_t>> kPieces = {
      {},                                  // one piece
      std::vector<size_t>(kLimit + 1000, 1),  // byte by byte
      std::vector<size_t>(1000, 4096),
      std::vector<size_t>(200000, 7),
      {kLimit - 1, 1, 1},
      {kLimit, 1},
  };
  for (const auto& c : kCases) {
    // The start of another request follows, so a head of kLimit - 1 bytes comes in an input of
    // kLimit + 19. The limit must apply to the head and not to the length of the input.
    const std::string head = headOfSize(c.Size) + "GET /next HTTP/1.1\r\n";
    for (size_t p = 0; p < kPieces.size(); ++p) {
      SCOPED_TRACE("size " + std::to_string(c.Size) + ", pieces " +
                   std::to_string(p));
      const Outcome out = feedPieces(head, kPieces[p]);
      ASSERT_EQ(out.State, c.State);
      if (c.State == ReadState::kDone) {
        EXPECT_EQ(out.Consumed, c.Size);
        // Host and X-Pad.
        EXPECT_EQ(out.Head.Fields.size(), 2u);
      } else {
        EXPECT_EQ(out.Status, 431);
        EXPECT_EQ(out.Error, ReadError::kHeadTooLarge);
        // The same for one byte too many as for a thousand: reading stops at the limit, whatever
        // the pieces were.
        EXPECT_EQ(out.Consumed, kLimit);
      }
    }
  }
}

TEST(RequestReaderTest, HeadLimitCountsEveryKindOfByte) {
  constexpr size_t kLimit = RequestReader::kMaxHeadBytes;
  // Leading empty lines count.
  const std::string lead = "\r\n\r\n";
  // 4 bytes of empty lines and a head of kLimit - 4 make exactly kLimit.
  std::string head = lead + headOfSize(kLimit - lead.size());
  EXPECT_EQ(ParseHead(head).Result.State, ReadState::kDone);
  head = lead + headOfSize(kLimit - lead.size() + 1);
  EXPECT_EQ(ParseHead(head).Result.Status, 431);
  // So does a long request line, and one that never ends.
  std::string line = "GET /" + std::string(kLimit, 'a');
  // No line end ever comes, so without the limit the reader would ask for more input forever.
  EXPECT_EQ(ParseHead(line).Result.Status, 431);
  RequestReader reader;
  // kLimit divides by 4 exactly, into steps of 263168 bytes, so the last round feeds just kLimit
  // bytes and must still get kNeedMore.
  for (size_t arrived = kLimit / 4; arrived <= kLimit; arrived += kLimit / 4) {
    // substr makes a temporary string, so each call sees a different buffer that is gone before
    // the next one.
    EXPECT_EQ(reader.Feed(spanOf(line.substr(0, arrived))).State, ReadState::kNeedMore);
  }
  const ReadResult r = reader.Feed(spanOf(line.substr(0, kLimit + 1)));
  EXPECT_EQ(r.Status, 431);
  // Many short fields are counted like one long one.
  std::string fields = "GET / HTTP/1.1\r\nHost: x\r\n";
  // What is left for short fields once the request line, Host and the final blank line's 2 bytes
  // are counted: 1052672 - 25 - 2 = 1052645.
  const size_t room = kLimit - fields.size() - 2;
  const size_t count = room / 5;
  for (size_t i = 0; i < count; ++i) fields += "a:b\r\n";
  // Lengthens the last value by what does not fill a whole 5-byte field. At the present limit,
  // 1052645 / 5 is 210529 with nothing over, so no byte is added; the line keeps the total right
  // for other limits.
  fields.insert(fields.size() - 2, room % 5, 'b');
  fields += "\r\n";
  ASSERT_EQ(fields.size(), kLimit);
  const HeadParse parse = ParseHead(fields);
  ASSERT_EQ(parse.Result.State, ReadState::kDone);
  // The one more is Host.
  EXPECT_EQ(parse.Head.Fields.size(), count + 1);
  // Puts one byte before the last two line ends, which makes the head kLimit + 1 long. parse.Head
  // views this string, so it must not be used from here on.
  fields.insert(fields.size() - 4, 1, 'b');
  EXPECT_EQ(ParseHead(fields).Result.Status, 431);
}

TEST(RequestReaderTest, ConsumesOneHeadOfPipelinedRequests) {
  const std::string_view stream =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /c HTTP/1.0\r\n\r\n";
  RequestReader reader;
  std::string_view rest = stream;
  ReadResult r = reader.Feed(spanOf(rest));
  ASSERT_EQ(r.State, ReadState::kDone);
  const size_t head = r.Consumed;
  // Consumed ends at the blank line: the body is left in the input for the caller.
  EXPECT_TRUE(rest.substr(head).starts_with("helloGET /b"));
  // Until Take(), the result stays.
  r = reader.Feed(spanOf(rest));
  EXPECT_EQ(r.State, ReadState::kDone);
  EXPECT_EQ(r.Consumed, head);
  // Moves only the view. The bytes of stream stay where they are, so the request taken next can
  // still view them.
  rest.remove_prefix(head);
  Request a = reader.Take();
  EXPECT_EQ(a.Path, "/a");
  EXPECT_EQ(a.ContentLength, 5u);
  // Take() resets the reader, even though bytes of the next request have already been seen in the
  // input.
  EXPECT_FALSE(reader.Started());
  // The reader handles heads only, so the caller skips the body; otherwise "hello" would run into
  // the next request line.
  rest.remove_prefix(5);

  r = reader.Feed(spanOf(rest));
  ASSERT_EQ(r.State, ReadState::kDone);
  rest.remove_prefix(r.Consumed);
  EXPECT_EQ(reader.Take().Path, "/b");
  r = reader.Feed(spanOf(rest));
  ASSERT_EQ(r.State, ReadState::kDone);
  EXPECT_EQ(r.Consumed, rest.size());
  const Request c = reader.Take();
  EXPECT_EQ(c.Path, "/c");
  EXPECT_FALSE(c.KeepAlive);
  // The fields of the earlier requests must not carry over into this one.
  EXPECT_TRUE(c.Fields.empty());
}

// A value is looked at a word at a time: a control byte or a DEL at any
// place of a value of any length is refused, a tab or obs-text is not.
TEST(RequestReaderTest, ChecksEveryByteOfAValue) {
  static const struct {
    // Chosen at the edges of the allowed ranges: 0x1F is the last control byte before the space,
    // and '~' and 0x80 lie on either side of DEL.
    char Byte;
    bool Valid;
  } kBytes[] = {
      {'\0', false}, {'\x01', false}, {'\x1F', false}, {'\x7F', false},
      {'\t', true},  {'\x80', true},  {'\xFF', true},  {'~', true},
  };
  // Up to 20 bytes, enough for two 8-byte words and a rest of 4, so the odd byte falls in the
  // first word, a later one and the tail.
  for (size_t size = 1; size <= 20; ++size) {
    for (size_t at = 0; at < size; ++at) {
      for (const auto& b : kBytes) {
        std::string value(size, 'v');
        value[at] = b.Byte;
        // Without the cast, a byte such as 0xFF would print as a negative number where char is
        // signed.
        SCOPED_TRACE("size " + std::to_string(size) + ", byte " + std::to_string(static_cast<unsigned char>(b.Byte)) +
                     " at " + std::to_string(at));
        const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: " + value + "\r\n\r\n";
        const HeadParse parse = ParseHead(head);
        if (b.Valid) {
          ASSERT_EQ(parse.Result.State, ReadState::kDone);
          // A tab at either end is trimmed as blank space, so it is missing from the value read:
          // "\tvv" gives "vv", while "v\tv" stays whole.
          EXPECT_EQ(parse.Head.FieldValue("X"), TrimOws(value));
        } else {
          EXPECT_EQ(parse.Result.Error, ReadError::kBadFieldValue);
        }
        // Two ways suffice here: the loops make 210 placements of 8 bytes, 1680 heads, and
        // splitting each at every offset would add little but time.
        expectSame(feedPieces(head, {}), feedPieces(head, std::vector<size_t>(head.size(), 1)));
      }
    }
  }
}

TEST(RequestReaderTest, ErrorsStay) {
  RequestReader reader;
  const std::string_view input = "GET / HTTP/2.0\r\nHost: x\r\n\r\n";
  // 20 bytes are the request line, 16 with its line end, and "Host" of the next line.
  ReadResult r = reader.Feed(spanOf(input.substr(0, 20)));
  EXPECT_EQ(r.Status, 505);
  // Counts to the end of the refused line and not to the end of the input given.
  EXPECT_EQ(r.Consumed, 16u);
  r = reader.Feed(spanOf(input));
  EXPECT_EQ(r.State, ReadState::kError);
  EXPECT_EQ(r.Status, 505);
  // More input does not move the point of the error, since Take() has not been called and the
  // first result is repeated.
  EXPECT_EQ(r.Consumed, 16u);
}

TEST(RequestReaderTest, StartedTellsACleanClose) {
  RequestReader reader;
  EXPECT_FALSE(reader.Started());
  // An empty call leaves the reader untouched, so a close after it still counts as clean.
  EXPECT_EQ(reader.Feed({}).State, ReadState::kNeedMore);
  EXPECT_FALSE(reader.Started());
  // A lone CR may be the start of an empty line, so it is no error yet, but it is a byte of the
  // next head's input and makes Started() true.
  EXPECT_EQ(reader.Feed(spanOf("\r")).State, ReadState::kNeedMore);
  EXPECT_TRUE(reader.Started());
}

TEST(RequestReaderTest, ErrorsFoundEarlyStopReading) {
  // A bad request line is answered without waiting for the rest of the head.
  RequestReader reader;
  const ReadResult r = reader.Feed(spanOf("GET / HTTP/2.0\r\nHost: x"));
  EXPECT_EQ(r.Status, 505);
  // The unfinished Host line after the request line is not counted.
  EXPECT_EQ(r.Consumed, 16u);
}

}  // namespace
}  // namespace http
