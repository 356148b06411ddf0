/*
 * Checks how a handler's reply is completed for the wire, by comparing the head and the bytes
 * after it with exact expected text. A test plays the handler on a WrittenReply (fields, status,
 * then body), has CompleteInto turn it into an OutgoingReply, and joins that reply's parts into
 * strings. The writer has to stay alive until the parts are joined, because the completed reply
 * only refers to its body. The first test also carries one OutgoingReply from case to case, so its
 * table's order matters.
 */
#include "http/reply/response.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

namespace http {
namespace {

// Fixed, so that a head can be compared as a whole string. Its 29 characters make a Date line of
// 37 bytes, the size HeadText reckons with.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// A reply as the client receives it.
struct Sent {
  // Ends with the blank line that closes the head.
  std::string head;
  std::string body;  // the bytes after the head, chunk framing included
};

// The result's Body is a view of w's body or of static storage, so w must outlive the returned
// reply.
OutgoingReply completed(const WrittenReply& w, const ReplyContext& ctx) {
  OutgoingReply r;
  CompleteInto(w, ctx, r);
  return r;
}

// Joins the parts in wire order. Prefix and suffix add nothing to a reply that is not chunked. The
// strings are copies, so the result stays valid after the reply is gone.
Sent send(const OutgoingReply& r) {
  Sent s{std::string(r.Head.View()), r.ChunkPrefix};
  s.body.append(reinterpret_cast<const char*>(r.Body.data()), r.Body.size());
  s.body += r.ChunkSuffix;
  return s;
}

// Most rows turn on whether the client can tell where the reply ends. An HTTP/1.0 client cannot
// read chunks, so a 3000-byte 200 goes to it bare and closing the connection marks the end, though
// the request allowed another. A 204 has no body to delimit, so there the connection stays open
// and the head says keep-alive.
TEST(CompleteTest, FramesEachStatusAsItAllows) {
  static const std::string hello = "hello";
  static const std::string large(ResponseWriter::kBufferSize + 952, 'x');  // 3000 bytes, 0xbb8
  // One chunk holding the whole body, its size in lower-case hex, then the zero-size chunk that
  // ends the body.
  static const std::string chunked = "bb8\r\n" + large + "\r\n0\r\n\r\n";
  static const std::string date = "Date: " + std::string(kDate) + "\r\n";
  static const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
  static const std::string mine = "X-Handler: 1\r\n\r\n";  // the handler's own field, last by name
  // The layer's reply in place of one whose status cannot be sent: the
  // handler's fields are not in it.
  static const std::string refused =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 25\r\n" + text + date + "\r\n";
  // 25 characters, the Content-Length in the head above.
  static const std::string refused_body = "500 Internal Server Error";

  static const struct {
    const char* name;
    int status;  // given to WriteHeader
    const std::string& body;  // written by the handler
    // A row names only what differs from an HTTP/1.1 request that is not HEAD and keeps the
    // connection. Date stays empty here and is filled in by the loop.
    ReplyContext ctx;
    std::string head;
    // Empty for HEAD and for statuses that drop the body; with the chunk framing where the reply
    // is chunked.
    std::string sent;  // the bytes after the head
    // True in just the rows whose head says "Connection: close".
    bool close;
    int refused;  // RefusedStatus
  } kCases[] = {
      {"0 is no status: 200", 0, hello, {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + text + date + mine,
       hello, false, 0},
      {"200", 200, hello, {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + text + date + mine, hello, false, 0},
      {"299 has no reason phrase", 299, hello, {}, "HTTP/1.1 299 \r\nContent-Length: 5\r\n" + text + date + mine,
       hello, false, 0},
      {"404", 404, hello, {}, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n" + text + date + mine, hello,
       false, 0},
      {"999 is the highest", 999, hello, {}, "HTTP/1.1 999 \r\nContent-Length: 5\r\n" + text + date + mine,
       hello, false, 0},
      {"204 drops body, length and type", 204, hello, {}, "HTTP/1.1 204 No Content\r\n" + date + mine, "",
       false, 0},
      {"304 drops body, length and type", 304, hello, {}, "HTTP/1.1 304 Not Modified\r\n" + date + mine, "",
       false, 0},
      {"205 drops the body, says length 0", 205, hello, {},
       "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n" + date + mine, "", false, 0},
      {"100 is interim", 100, hello, {}, refused, refused_body, false, 100},
      {"101 is interim", 101, hello, {}, refused, refused_body, false, 101},
      {"199 is interim", 199, hello, {}, refused, refused_body, false, 199},
      {"99 is no status", 99, hello, {}, refused, refused_body, false, 99},
      {"1000 is no status", 1000, hello, {}, refused, refused_body, false, 1000},
      {"-1 is no status", -1, hello, {}, refused, refused_body, false, -1},
      {"INT_MIN is no status", INT_MIN, hello, {}, refused, refused_body, false, INT_MIN},
      {"INT_MAX is no status", INT_MAX, hello, {}, refused, refused_body, false, INT_MAX},

      {"HEAD 200 keeps the length", 200, hello, {.Head = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + text + date + mine, "", false, 0},
      {"HEAD 204", 204, hello, {.Head = true}, "HTTP/1.1 204 No Content\r\n" + date + mine, "", false, 0},
      {"HEAD 304", 304, hello, {.Head = true}, "HTTP/1.1 304 Not Modified\r\n" + date + mine, "", false, 0},
      {"HEAD 205: an empty body's HEAD has no length", 205, hello, {.Head = true},
       "HTTP/1.1 205 Reset Content\r\n" + date + mine, "", false, 0},
      {"HEAD 101 gets the 500's head", 101, hello, {.Head = true}, refused, "", false, 101},

      {"200 beyond the buffer goes chunked", 200, large, {},
       "HTTP/1.1 200 OK\r\n" + text + date + "Transfer-Encoding: chunked\r\n" + mine, chunked, false, 0},
      {"204 beyond the buffer: no chunking", 204, large, {}, "HTTP/1.1 204 No Content\r\n" + date + mine, "",
       false, 0},
      {"304 beyond the buffer: no chunking", 304, large, {}, "HTTP/1.1 304 Not Modified\r\n" + date + mine, "",
       false, 0},
      {"205 beyond the buffer: length 0", 205, large, {},
       "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n" + date + mine, "", false, 0},
      {"1000 beyond the buffer", 1000, large, {}, refused, refused_body, false, 1000},
      {"HEAD 200 beyond the buffer: neither length nor chunking", 200, large, {.Head = true},
       "HTTP/1.1 200 OK\r\n" + text + date + mine, "", false, 0},
      {"HEAD 204 beyond the buffer", 204, large, {.Head = true}, "HTTP/1.1 204 No Content\r\n" + date + mine, "",
       false, 0},

      {"HTTP/1.0 keep-alive 204: its end is known", 204, hello, {.Http11 = false},
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n" + date + mine, "", false, 0},
      {"HTTP/1.0 keep-alive 304 beyond the buffer", 304, large, {.Http11 = false},
       "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n" + date + mine, "", false, 0},
      {"HTTP/1.0 keep-alive 200 beyond the buffer goes bare", 200, large, {.Http11 = false},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + text + date + mine, large, true, 0},
      {"HTTP/1.0 keep-alive -1: the 500 has a length", -1, large, {.Http11 = false},
       "HTTP/1.1 500 Internal Server Error\r\nConnection: keep-alive\r\nContent-Length: 25\r\n" + text + date +
           "\r\n",
       refused_body, false, -1},
      {"204 when the request closes", 204, hello, {.KeepAlive = false},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n" + date + mine, "", true, 0},
      {"204 when the connection must close", 204, large, {.MustClose = true},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n" + date + mine, "", true, 0},
      {"101 when the request closes", 101, hello, {.KeepAlive = false},
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 25\r\n" + text + date + "\r\n",
       refused_body, true, 101},
  };
  // Each case is completed into a new reply and into one that holds the
  // case before's: nothing of that may remain.
  OutgoingReply reused;
  // Neighbouring rows differ so that leftovers in reused would show: the chunked 200 comes right
  // before a 204 that must have no chunk prefix or suffix, INT_MAX before a row that expects
  // RefusedStatus 0, and the closing HTTP/1.0 reply before one that stays open.
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // A new writer for each row, since only the first WriteHeader on a writer counts.
    WrittenReply w;
    // Field and status come before the body: the large body outgrows the buffer, and a change made
    // after that would be ignored.
    w.Header().Set("X-Handler", "1");
    w.WriteHeader(tc.status);
    w.Write(tc.body);
    ReplyContext ctx = tc.ctx;
    ctx.Date = kDate;
    const OutgoingReply fresh = completed(w, ctx);
    // Completes the same writer a second time, which works because completion takes it as const
    // and reads the same reply again.
    CompleteInto(w, ctx, reused);
    const OutgoingReply* const replies[] = {&fresh, &reused};
    for (const OutgoingReply* r : replies) {
      const Sent s = send(*r);
      EXPECT_EQ(s.head, tc.head);
      EXPECT_EQ(s.body, tc.sent);
      EXPECT_EQ(r->Close, tc.close);
      EXPECT_EQ(r->RefusedStatus, tc.refused);
    }
  }
}

// The layer decides length, coding and connection itself, so the handler's values for them vanish.
// The handler's Content-Type is kept even on a 204, where a sniffed one would not be sent.
TEST(CompleteTest, HandlersFramingFieldsGiveWayWhateverTheirCase) {
  static const std::string date = "Date: " + std::string(kDate) + "\r\n";
  static const struct {
    int status;
    // CONTENT-TYPE keeps the handler's spelling and sorts before Content-Length, because names are
    // ordered by byte value and 'O' comes before 'o'.
    std::string head;
    std::string sent;
  } kCases[] = {
      {200, "HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/x-mine\r\nContent-Length: 5\r\n" + date + "\r\n", "hello"},
      {204, "HTTP/1.1 204 No Content\r\nCONTENT-TYPE: text/x-mine\r\n" + date + "\r\n", ""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.status);
    WrittenReply w;
    // Wrong on purpose: the body has 5 bytes, and the 200 must say 5.
    w.Header().Set("content-length", "99");
    w.Header().Set("TRANSFER-ENCODING", "gzip");
    w.Header().Set("connection", "upgrade");
    w.Header().Set("content-type", "text/x-old");
    w.Header().Set("CONTENT-TYPE", "text/x-mine");  // replaces it; no sniffed type beside it
    w.WriteHeader(tc.status);
    w.Write("hello");
    const Sent s = send(completed(w, ReplyContext{.Date = kDate}));
    EXPECT_EQ(s.head, tc.head);
    EXPECT_EQ(s.body, tc.sent);
  }
}

// The head lists the fields by name, a handler's repeated fields in the
// order it set them, and no value can end its line: a CR or LF in it is
// sent as a space. Few fields and many are sorted alike.
TEST(CompleteTest, FieldsGoOutSortedByNameWithRepeatsInOrderAndLineEndsBlanked) {
  static const std::string date = "Date: " + std::string(kDate) + "\r\n";
  // An unstable sort may still keep equal names in order among a few fields, so 40 more give it a
  // chance to mix up the X-Repeat lines. At 17 bytes a line they add 680 bytes, which also takes
  // the head beyond HeadText's 384 in place.
  for (const int extra : {0, 40}) {
    SCOPED_TRACE(extra);
    WrittenReply w;
    std::string fillers;
    // Added from 139 down to 100, so that the sort has to reverse them. Starting at 100 keeps the
    // numbers at three digits, where text order and number order agree.
    for (int i = extra - 1; i >= 0; --i) w.Header().Add("X-Filler-" + std::to_string(100 + i), "f");
    for (int i = 0; i < extra; ++i) fillers += "X-Filler-" + std::to_string(100 + i) + ": f\r\n";
    // Add keeps the earlier values, where Set would leave only the last.
    w.Header().Add("X-Repeat", "first");
    // Without a charset, so it cannot be mistaken for the sniffed text/plain type.
    w.Header().Add("Content-Type", "text/plain");
    // CR and LF each become one space, hence the two spaces before "Injected", which stays inside
    // the value instead of starting a field.
    w.Header().Add("X-Repeat", "second\r\nInjected: yes");
    // A lone LF and a lone CR are blanked too, not just the pair.
    w.Header().Add("A-First", "line\nend\rs");
    w.Header().Add("X-Repeat", "third");
    w.Write("hello");
    const Sent s = send(completed(w, ReplyContext{.Date = kDate}));
    // The layer's own fields are sorted in among the handler's: Content-Length and Date stand
    // between A-First and the X- fields.
    EXPECT_EQ(s.head, "HTTP/1.1 200 OK\r\nA-First: line end s\r\nContent-Length: 5\r\n"
                      "Content-Type: text/plain\r\n" +
                          date + fillers +
                          "X-Repeat: first\r\nX-Repeat: second  Injected: yes\r\nX-Repeat: third\r\n\r\n");
  }
}

}  // namespace
}  // namespace http
