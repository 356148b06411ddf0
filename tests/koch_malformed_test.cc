// Bad and borderline requests sent to the built koch on port 3000 over raw
// sockets. Each rejected request gets its status and the connection ends
// there, so a request smuggled behind it is never answered; each accepted
// one is answered and the request pipelined behind it is answered next, in
// step.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/http_client.h"
#include "tests/koch_fixture.h"
#include "tests/serving.h"

namespace {

using testing_http::Connection;
using testing_serving::ServerProcess;

// Must equal the port the fixture checks before it starts koch, which is written there as a
// literal 3000.
constexpr uint16_t kPort = 3000;
// Body size of a 200 reply to GET /pippo. A reply cut short, or one with bytes of its neighbour
// mixed in, shows up as a different count.
constexpr size_t kGreetingBytes = 220;
// The largest head koch accepts, 1,052,672 bytes. The tests pin both sides of the edge: a head of
// this size gets 200, one byte more gets 431.
constexpr size_t kHeadLimit = 1'048'576 + 4'096;
// Sent behind each accepted request. Its 200 with a full greeting shows that koch resumed reading
// at exactly the right byte.
const std::string kNext = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n";
// Asked for behind a rejected request; must never be answered.
const std::string kSmuggled = "GET /koch.png HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A GET whose head is exactly n bytes, the final blank line included.
std::string headOfSize(size_t n) {
  // Ends inside the X-Pad value, so that the padding lengthens one field and leaves the number of
  // fields unchanged.
  const std::string start = "GET /pippo HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 45 + 4 = 49 bytes, so n = 1,052,672 gives 1,052,623 letters of padding. n
  // must be at least 49: below that the unsigned subtraction wraps to a huge count and the string
  // constructor throws.
  return start + std::string(n - start.size() - end.size(), 'p') + end;
}

// Each TEST_F gets a fresh koch, but the cases in its table share that one process, so a case that
// brings koch down also fails those after it.
class KochMalformedTest : public testing_serving::KochTest {
 protected:
  // KOCH_PATH is a macro that the build has to define as the path of the koch binary.
  KochMalformedTest() : KochTest(KOCH_PATH) {}
};

// Sends each bad request with kSmuggled right behind it, then checks three things in order: the
// status, that no further bytes arrive, and that the connection is closed.
TEST_F(KochMalformedTest, RejectedRequestsGetTheirStatusAndEndTheConnection) {
  const std::string host = "Host: localhost\r\n";
  // Static, yet built from the local host: the table is initialised when control first reaches it,
  // after host exists.
  static const struct {
    const char* name;
    std::string request;
    // A well-formed version that koch does not serve gives 505, while one that does not parse
    // gives 400. The HTTP/2 preface names version 2.0 too but is expected to give 400.
    int status;
  } kCases[] = {
      {"head one byte over the limit", headOfSize(kHeadLimit + 1), 431},
      {"head far over the limit", headOfSize(kHeadLimit + 100'000), 431},
      {"version 2.0", "GET /pippo HTTP/2.0\r\n" + host + "\r\n", 505},
      {"version 0.9", "GET /pippo HTTP/0.9\r\n" + host + "\r\n", 505},
      {"version 3.1", "GET /pippo HTTP/3.1\r\n" + host + "\r\n", 505},
      {"version not a number", "GET /pippo HTTP/1.x\r\n" + host + "\r\n", 400},
      {"version lower case", "GET /pippo http/1.1\r\n" + host + "\r\n", 400},
      {"no Host in 1.1", "GET /pippo HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /pippo HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"Host with a space", "GET /pippo HTTP/1.1\r\nHost: local host\r\n\r\n", 400},
      {"Host with a slash", "GET /pippo HTTP/1.1\r\nHost: local/host\r\n\r\n", 400},
      {"Host with user info", "GET /pippo HTTP/1.1\r\nHost: a@localhost\r\n\r\n", 400},
      {"transfer coding gzip", "POST /pippo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"transfer coding x-unknown", "POST /pippo HTTP/1.1\r\n" + host + "Transfer-Encoding: x-unknown\r\n\r\n",
       501},
      {"Content-Length then chunked",
       "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked then Content-Length",
       "POST /pippo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"two different Content-Lengths",
       "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"Content-Length list that differs",
       "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\nhello!", 400},
      {"negative Content-Length", "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"Content-Length not a number", "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\nhello",
       400},
      {"Expect other than 100-continue", "GET /pippo HTTP/1.1\r\n" + host + "Expect: fish\r\n\r\n", 417},
      {"* with GET", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"space in a field name", "GET /pippo HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n", 400},
      {"space before the colon", "GET /pippo HTTP/1.1\r\n" + host + "X-A : x\r\n\r\n", 400},
      {"control byte in a value", "GET /pippo HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n\r\n", 400},
      {"folded field line", "GET /pippo HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400},
      {"bad escape in the path", "GET /pipp%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"control byte in the target", "GET /pi\x01ppo HTTP/1.1\r\n" + host + "\r\n", 400},
      {"request line without version", "GET /pippo\r\n" + host + "\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A rejected request ends its connection, so each case needs a new one.
    Connection conn(kPort);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request + kSmuggled);
    const auto r = conn.ReadReply(false, 10000);
    // A failed ASSERT leaves the whole test, skipping the remaining cases, and here it also guards
    // the dereferences of r below. The EXPECT checks let the loop go on.
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->Status, c.status) << r->StatusLine;
    if (c.status != 417) {
      // A request that cannot be read: a short plain-text body that repeats
      // the status.
      EXPECT_NE(r->Body.find(std::to_string(c.status)), std::string::npos) << r->Body;
      // Tests for a prefix, so a charset parameter may follow. A missing field becomes an empty
      // string, for which rfind returns npos, and the check fails.
      EXPECT_EQ(r->Field("Content-Type").value_or("").rfind("text/plain", 0), 0u);
    }
    // Nothing more: the request behind it is never read as a request.
    EXPECT_EQ(conn.ReadToEnd(5000), "");
    // Checked apart from the bytes, because a koch that merely stays silent would also send
    // nothing more.
    EXPECT_TRUE(conn.PeerClosed(100));
  }
}

// Sends each request with kNext behind it and reads two replies in order. Some bodies look like
// the start of a request, such as the 11 bytes "GET / HTTP/" or the chunks of 4 and 10 bytes that
// join to "GET /koch.png ". If koch left them unread, they would run into kNext and spoil the
// second reply.
TEST_F(KochMalformedTest, AcceptedRequestsKeepTheConnectionInStep) {
  const std::string host = "Host: localhost\r\n";
  static const struct {
    const char* name;
    std::string request;
    bool head;  // a HEAD: no body follows whatever the fields say
    int status;
    // Zero demands an empty body only if the reply states a length; otherwise the size goes
    // unchecked.
    size_t body_bytes;
  } kCases[] = {
      {"head exactly at the limit", headOfSize(kHeadLimit), false, 200, kGreetingBytes},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", false, 200, 0},
      {"version 1.2", "GET /pippo HTTP/1.2\r\n" + host + "\r\n", false, 200, kGreetingBytes},
      {"1.0 with keep-alive", "GET /pippo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200,
       kGreetingBytes},
      {"empty lines before the request", "\r\n\r\nGET /pippo HTTP/1.1\r\n" + host + "\r\n", false, 200,
       kGreetingBytes},
      {"absolute form", "GET http://localhost:3000/pippo HTTP/1.1\r\n" + host + "\r\n", false, 200,
       kGreetingBytes},
      {"POST with a body", "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\nGET / HTTP/", false,
       200, kGreetingBytes},
      {"two equal Content-Lengths",
       "POST /pippo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false, 200,
       kGreetingBytes},
      {"chunked body with extension and trailer",
       "POST /pippo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n4;x=\"y\"\r\nGET \r\nA\r\n/koch.png \r\n0\r\nX-T: 1\r\n\r\n",
       false, 200, kGreetingBytes},
      {"body of exactly the discard limit",
       "PUT /pippo HTTP/1.1\r\n" + host + "Content-Length: 262144\r\n\r\n" + std::string(262144, 'b'), false,
       200, kGreetingBytes},
      {"HEAD of the chunked picture", "HEAD /koch.png HTTP/1.1\r\n" + host + "\r\n", true, 200, 0},
      {"HEAD of the greeting", "HEAD /pippo HTTP/1.1\r\n" + host + "\r\n", true, 200, 0},
      {"the chunked picture", "GET /koch.png HTTP/1.1\r\n" + host + "\r\n", false, 200, 0},
      {"redirect", "GET //pippo HTTP/1.1\r\n" + host + "\r\n", false, 301, 41},
      {"redirect for POST", "POST /./pippo HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nok", false, 301, 0},
      {"not found", "GET /PIPPO HTTP/1.1\r\n" + host + "\r\n", false, 404, 19},
      {"HEAD not found", "HEAD /nothere HTTP/1.1\r\n" + host + "\r\n", true, 404, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn(kPort);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request + kNext);
    // A reply to HEAD may announce a length without sending a body. Without this flag the reader
    // would wait for that body and take the next reply's bytes for it.
    const auto r = conn.ReadReply(c.head, 10000);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->Status, c.status) << r->StatusLine;
    // The chunked picture has 0 in the table and no stated length, so its size is not compared.
    // The redirect's 41 bytes are checked either way.
    if (c.body_bytes > 0 || r->HasLength) {
      EXPECT_EQ(r->Body.size(), c.body_bytes);
    }
    // An absent Connection field passes as well, since an empty optional differs from "close".
    EXPECT_NE(r->Field("Connection"), "close");
    // The next request on the connection gets its own reply, whole.
    const auto next = conn.ReadReply(false, 10000);
    ASSERT_TRUE(next) << "the pipelined request got no reply";
    EXPECT_EQ(next->Status, 200) << next->StatusLine;
    EXPECT_EQ(next->Body.size(), kGreetingBytes);
  }
}

// Each round reuses the same connection, so the second and third succeed only if the reply before
// them left it open and in step.
TEST_F(KochMalformedTest, OptionsStarIsAnEmptyOkThatKeepsTheConnection) {
  Connection conn(kPort);
  for (int i = 0; i < 3; ++i) {
    conn.Send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto r = conn.ReadReply(false, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    // The explicit zero tells the client where the reply ends while the connection stays open. A
    // missing field fails this comparison.
    EXPECT_EQ(r->Field("Content-Length"), "0");
    EXPECT_EQ(r->Body, "");
  }
}

// The handler has answered before the body is skipped; a body that cannot
// be skipped ends the connection after that reply.
TEST_F(KochMalformedTest, BodiesThatCannotBeSkippedCloseAfterTheReply) {
  const std::string head = "PUT /pippo HTTP/1.1\r\nHost: localhost\r\n";
  // The discard limit is 262,144 bytes, accepted in the test above; 262145 and hexadecimal 40001
  // are both one more. The overflowing size has more than 16 hex digits, so it does not fit in 64
  // bits. In the last case an X stands where the CRLF after "abc" belongs.
  static const struct {
    const char* name;
    std::string request;
  } kCases[] = {
      {"one byte over the discard limit", head + "Content-Length: 262145\r\n\r\n" + std::string(262145, 'b')},
      {"chunked over the discard limit",
       head + "Transfer-Encoding: chunked\r\n\r\n40001\r\n" + std::string(0x40001, 'b') + "\r\n0\r\n\r\n"},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk size overflows", head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n"},
      {"chunk without its CRLF", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn(kPort);
    conn.Send(c.request + kSmuggled);
    const auto r = conn.ReadReply(false, 10000);
    ASSERT_TRUE(r);
    // The fault lies in the body, which koch reads only after answering, so the status is 200 and
    // not 400.
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body.size(), kGreetingBytes);
    // The reply itself has to announce the close, so that the client does not expect an answer to
    // what it sent behind this request.
    EXPECT_EQ(r->Field("Connection"), "close");
    // Any byte here would mean that part of the body, or kSmuggled after it, had been taken for a
    // new request.
    EXPECT_EQ(conn.ReadToEnd(5000), "");
  }
}

}  // namespace
