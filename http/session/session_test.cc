/*
 * Drives sessions with scripted request bytes, no socket involved, and checks the exact replies,
 * the decision to close, the log and the use of a memory budget. A session is a state machine:
 * Next() names the next action, and the driver carries it out by feeding input, calling Handle(),
 * collecting Output() and confirming with Sent(), or granting budget. Converse runs that loop
 * without a budget, so a wait is a failure there; Reader runs it with one and hands waits back to
 * its caller; the last test takes the steps by hand. Most tests share one route table, whose
 * handlers each provoke one behaviour of the reply.
 */
#include "http/session/session.h"

#include <gtest/gtest.h>

#include "http/diag/throw_trace.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>

#include "http/diag/log.h"
#include "http/reply/response.h"
#include "http/route/route_table.h"

namespace http {
namespace {

// Handler faults carry the stack of their throw once the hook is on, as
// the programs turn it on at start.
const bool kTraced = (InstallThrowTrace(), true);

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Builds the table on the first call and returns the same one afterwards. It is never deleted, so
// it stays valid for any session for the rest of the program.
const RouteTable& TestRoutes() {
  static const RouteTable* routes = [] {
    auto* t = new RouteTable;
    t->Handle("/empty", [](ResponseWriter&, const Request&) {});
    t->Handle("/hello", [](ResponseWriter& w, const Request&) { w.Write("hello\n"); });
    // This route and the next sit on either side of the reply buffer's limit: 2048 bytes are
    // expected with a Content-Length, 2049 as a chunked body.
    t->Handle("/2048", [](ResponseWriter& w, const Request&) { w.Write(Repeat('a', 2048)); });
    t->Handle("/2049", [](ResponseWriter& w, const Request&) { w.Write(Repeat('a', 2049)); });
    t->Handle("/late-header", [](ResponseWriter& w, const Request&) {
      w.Header().Set("X-Early", "1");
      w.Write(Repeat('b', 1500));
      w.Header().Set("X-Middle", "1");  // the buffer still holds the body
      // Brings the body to 1500 + 1500 = 3000 bytes, past the 2048 that the buffer holds, so this
      // write sends the head out with the fields set so far.
      w.Write(Repeat('b', 1500));
      w.Header().Set("X-Late", "1");  // the head has gone out
      w.WriteHeader(500);
    });
    t->Handle("/status", [](ResponseWriter& w, const Request&) {
      // A type set by the handler takes the place of the sniffed one; without this line "teapot"
      // would be sniffed like the body of /hello.
      w.Header().Set("Content-Type", "text/x-test");
      w.WriteHeader(418);
      w.WriteHeader(500);  // only the first counts
      w.Write("teapot");
    });
    // The 7 bytes written stay below the buffer's limit, so none has left when the exception is
    // thrown and the session can still drop the reply whole.
    t->Handle("/throw", [](ResponseWriter& w, const Request&) {
      w.Write("partial");
      throw std::runtime_error("boom");
    });
    t->Handle("/no-content", [](ResponseWriter& w, const Request&) {
      w.WriteHeader(204);
      w.Write("dropped");
    });
    t->Handle("/switch", [](ResponseWriter& w, const Request&) { w.WriteHeader(101); });
    // CR and LF are each expected to become a space, which leaves "a  X-Evil: 1" with two spaces
    // as a single value instead of a second field.
    t->Handle("/inject", [](ResponseWriter& w, const Request&) {
      w.Header().Set("X-Value", "a\r\nX-Evil: 1");
    });
    return t;
  }();
  return *routes;
}

// Replaces every Date line in s, so the output of several pipelined replies is masked in one call.
// A date that does not have the expected shape is left as it is and makes an exact comparison
// fail.
std::string MaskDate(const std::string& s) {
  static const std::regex kDate("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(s, kDate, "Date: D\r\n");
}

struct Conversation {
  // Everything sent, in order. Dates are masked only when the session closed; a conversation that
  // returns earlier, such as one whose input is left open, holds them as they were sent.
  std::string out;
  bool closed = false;  // the session asked to close
};

// Feeds input in pieces of at most piece bytes (0: all at once), then ends
// the input when end_input is set, and collects everything sent.
// With spare, the session's buffers come from it and go back to it.
Conversation Converse(const std::string& input, size_t piece = 0, bool end_input = true,
                      Session::SpareBuffers* spare = nullptr) {
  // The null budget means that head memory is not rationed, which is why kWait counts as a failure
  // below.
  Session s(TestRoutes(), "192.0.2.1:1234", nullptr, spare);
  Conversation c;
  size_t pos = 0;
  // Bounds the number of steps, so a session that keeps asking for actions without ever closing
  // fails the test instead of hanging it.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    switch (s.Next()) {
      case Session::Action::kRead: {
        if (pos == input.size()) {
          // With the input left open, a request for more bytes ends the conversation, and closed
          // stays false: this is how a test sees that the connection was kept.
          if (!end_input) return c;
          s.EndOfInput();
          break;
        }
        // Never 0, as pos is short of the end here. For 10 bytes of input and a piece of 7, the
        // session gets 7 bytes, then 3.
        const size_t n = piece == 0 ? input.size() - pos : std::min(piece, input.size() - pos);
        s.Append(std::span<const char>(input.data() + pos, n));
        pos += n;
        break;
      }
      case Session::Action::kHandle:
        s.Handle();
        break;
      case Session::Action::kWait:
        ADD_FAILURE() << "a session without a budget waited";
        return c;
      case Session::Action::kWrite:
        // The output comes as a list of byte ranges. They are copied before Sent(), which tells
        // the session that it is done with them.
        for (auto b : s.Output()) c.out.append(reinterpret_cast<const char*>(b.data()), b.size());
        s.Sent();
        break;
      case Session::Action::kClose:
        c.closed = true;
        c.out = MaskDate(c.out);
        return c;
    }
  }
  ADD_FAILURE() << "session never settled";
  return c;
}

// The input ends after each request, so the session closes by itself and the whole output can be
// compared byte for byte; anything sent after the reply would fail too. The expected heads list
// their fields in alphabetical order.
TEST(SessionTest, CompletesRepliesExactly) {
  const std::string a2048 = Repeat('a', 2048);
  // Goes out as one chunk whose size line is in hexadecimal: 801 is 8 * 256 + 1 = 2049.
  const std::string a2049 = Repeat('a', 2049);
  static const struct {
    const char* name;
    std::string request;
    std::string reply;
  } kCases[] = {
      {"small body gets a length and a sniffed type",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: D\r\n\r\nhello\n"},
      {"empty body: length 0, no type", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"HEAD of an empty body: neither length nor type", "HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {"HEAD keeps the length, sends no body", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: D\r\n\r\n"},
      {"2048 bytes fit the buffer", "GET /2048 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: D\r\n\r\n" + a2048},
      {"2049 bytes go chunked", "GET /2049 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
       "Transfer-Encoding: chunked\r\n\r\n801\r\n" + a2049 + "\r\n0\r\n\r\n"},
      {"HEAD of a long body: neither length nor chunking", "HEAD /2049 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n"},
      {"not found", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: D\r\nX-Content-Type-Options: nosniff\r\n\r\n404 page not found\n"},
      {"HEAD not found", "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: D\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
      {"redirect to the canonical path", "GET //hello?a=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 45\r\n"
       "Content-Type: text/html; charset=utf-8\r\nDate: D\r\nLocation: /hello?a=1\r\n\r\n"
       "<a href=\"/hello?a=1\">Moved Permanently</a>.\n\n"},
      {"redirect of a POST has no body", "POST /./hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nDate: D\r\nLocation: /hello\r\n\r\n"},
      {"status and type set by the handler", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 6\r\nContent-Type: text/x-test\r\n"
       "Date: D\r\n\r\nteapot"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"a field value cannot end its line", "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nX-Value: a  X-Evil: 1\r\n\r\n"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const Conversation c = Converse(tc.request);
    EXPECT_EQ(c.out, tc.reply);
  }
}

// Sessions one after another on one spare block, each finding it as the
// last left it (after an error, a decoded path, a body, a fault, a head cut
// short): each converses as a session with buffers of its own does.
TEST(SessionTest, ASpareBlockServesEverySessionAsNewBuffersWould) {
  // The order matters: each input runs on what the one before it left in the spare block, so
  // moving or removing a row changes what the next one is tested against.
  static const std::string kInputs[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nBAD\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",  // refused at its last byte
      "GET /h%65llo HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%2F" + Repeat('p', 300) + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /2049 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hel",
      "\r\nGET / HTTP/1.1\r\nHost: x\r\n" + Repeat('h', 9000) + "\r\n\r\n",
      "GET /status HTTP/1.0\r\n\r\n",
  };
  // Declared outside both loops so that the same block passes through every input and every pass.
  Session::SpareBuffers spare;
  // The second pass with whole inputs starts from the state that the pass in 7-byte pieces left
  // behind, which the first could not do.
  for (const size_t piece : {size_t{0}, size_t{7}, size_t{0}}) {
    for (const std::string& input : kInputs) {
      SCOPED_TRACE(input.substr(0, 60) + " in pieces of " + std::to_string(piece));
      // The reference result, from a session with buffers of its own and the same splitting of the
      // input.
      const Conversation own = Converse(input, piece);
      const Conversation shared = Converse(input, piece, true, &spare);
      EXPECT_EQ(shared.out, own.out);
      EXPECT_EQ(shared.closed, own.closed);
    }
  }
}

TEST(SessionTest, HeadIsFixedOnceTheBodyOutgrowsTheBuffer) {
  const Conversation c = Converse("GET /late-header HTTP/1.1\r\nHost: x\r\n\r\n");
  // Cuts at the first blank line, so the checks below cannot match text in the body. The last
  // field's line ending is cut off too.
  const std::string head = c.out.substr(0, c.out.find("\r\n\r\n"));
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that the handler's late WriteHeader(500) did not change the status.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("X-Early: 1"), std::string::npos);
  EXPECT_NE(head.find("X-Middle: 1"), std::string::npos);
  EXPECT_EQ(head.find("X-Late"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(SessionTest, PersistenceFollowsVersionAndConnection) {
  // The discard limit for a body is 262144 bytes, or 40000 in the hexadecimal of a chunk size.
  // Each pair of rows sends exactly that much and then one byte more: by Content-Length 262145, or
  // by a further chunk of size 1.
  static const struct {
    const char* name;
    std::string request;
    std::string connection;  // the reply's Connection field, "" for none
    // True in just those rows whose reply says "close"; a session that closes must announce it.
    bool closes;
  } kCases[] = {
      {"HTTP/1.1 stays open", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"HTTP/1.1 asks to close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "close", true},
      {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\n", "close", true},
      {"HTTP/1.0 keep-alive with a length", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", false},
      {"HTTP/1.0 keep-alive, long body sent bare",
       "GET /2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "close", true},
      {"HTTP/1.0 keep-alive, HEAD of an empty body has no length",
       "HEAD /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "close", true},
      {"body within the discard limit", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" +
       Repeat('x', 262144), "", false},
      {"body beyond the discard limit", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262145\r\n\r\n" +
       Repeat('x', 262145), "close", true},
      {"chunked body within the limit",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" +
       Repeat('x', 262144) + "\r\n0\r\n\r\n", "", false},
      {"chunked body beyond the limit",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" +
       Repeat('x', 262144) + "\r\n1\r\nx\r\n0\r\n\r\n", "close", true},
      {"a body the client waits to send",
       "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "close", true},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // With the input left open, a session that keeps the connection asks
    // for more; one that closes says so.
    const Conversation c = Converse(tc.request, 0, /*end_input=*/false);
    EXPECT_EQ(c.closed, tc.closes);
    // The leading line break makes the match start at a field name. The searched text is 14
    // characters long, 2 for the break and 12 for "Connection: ", hence pos + 14 below.
    const auto pos = c.out.find("\r\nConnection: ");
    if (tc.connection.empty()) {
      EXPECT_EQ(pos, std::string::npos) << c.out.substr(0, 200);
    } else {
      ASSERT_NE(pos, std::string::npos);
      // Takes two characters beyond the value so that the line must end right after it: for
      // "close", 7 characters that must equal "close\r\n".
      EXPECT_EQ(c.out.substr(pos + 14, tc.connection.size() + 2), tc.connection + "\r\n");
    }
    EXPECT_EQ(c.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
}

// Mixes bodies by length and by chunks, with a chunk extension and a trailer, so that a body read
// too short or too long would shift the start of the next request.
TEST(SessionTest, PipelinedRequestsAreAnsweredInOrderHoweverTheBytesArrive) {
  const std::string input =
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2048 HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\npayload"
      "PUT /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nT: v\r\n\r\n"
      "HEAD /2049 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";  // after the close: never read
  const Conversation whole = Converse(input);
  EXPECT_TRUE(whole.closed);
  size_t at = 0;
  for (const char* status : {"200 OK", "200 OK", "404 Not Found", "200 OK", "200 OK"}) {
    // Searches from just after the previous status line, so the replies must appear in this order;
    // the 404 in third place shows when they do not.
    at = whole.out.find(std::string("HTTP/1.1 ") + status, at);
    ASSERT_NE(at, std::string::npos) << status;
    at += 1;
  }
  EXPECT_EQ(whole.out.find("HTTP/1.1", at), std::string::npos) << "a reply after the close";
  // Pieces of 1 byte split every token and line ending; the larger sizes put the cuts at other
  // places, across heads, bodies and neighbouring requests.
  for (size_t piece : {1, 2, 3, 7, 64, 1000}) {
    SCOPED_TRACE(piece);
    // Comparable only because dates are masked: the runs may fall in different seconds.
    EXPECT_EQ(Converse(input, piece).out, whole.out);
  }
}

TEST(SessionTest, UnreadableRequestsGetTheLayersReplyAndClose) {
  // The body of each reply is its status code and text, without a line break, and Content-Length
  // counts it: "400 Bad Request" is 15 bytes.
  static const struct {
    std::string request;
    std::string reply;
  } kCases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 15\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n400 Bad Request"},
      {"GET /hello HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\nContent-Length: 30\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n505 HTTP Version Not Supported"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 19\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n501 Not Implemented"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 22\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n417 Expectation Failed"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.request);
    // A following request on the same connection is never answered.
    const Conversation c = Converse(tc.request + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 0, false);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(c.out, tc.reply);
  }
}

// Runs a conversation and returns what the layer logged on standard error.
std::string Logged(const std::string& input, Conversation& c) {
  // The pipe stands in for standard error during the conversation and is read only afterwards, so
  // what is logged has to fit in the pipe's buffer.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Keeps the real standard error, to be put back once the conversation is over.
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  c = Converse(input, 0, false);
  // Flushed while descriptor 2 still leads to the pipe; lines written after the switch back would
  // miss it.
  FlushLog();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  // The loop ends at end of file, which a pipe reports only when no write end is open. That is why
  // descriptor 2 is restored and fds[1] closed first; otherwise read would block for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return err;
}

// A request's head is read in place, and the reads of its body may land
// where its head was: how the reply is completed (HEAD: no body) is taken
// before, however the body arrives.
TEST(SessionTest, ABodyReadAfterTheHandlerLeavesTheReplyAsItWas) {
  // The body that follows is spelled as a GET request line. Were the method looked up again after
  // the body had landed on the head, it would read GET, and the reply to HEAD would carry
  // "hello\n".
  const std::string head = "HEAD /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
  // The line after the head has 21 bytes with its line ending, one more than the Content-Length of
  // 20. Its "\n" is thus left in front of the GET /empty request, which must still be answered.
  const std::string input = head + "GET /hello HTTP/1.1\r\n" + "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string want =
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n";
  // The last size delivers the head in a read of its own, so the whole body is still to come when
  // the head is complete.
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, head.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(Converse(input, piece).out, want);
  }
}

TEST(SessionTest, HandlerFaultClosesWithoutReplyAndIsLogged) {
  Conversation c;
  const std::string err =
      Logged("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", c);

  EXPECT_TRUE(c.closed);
  // Neither the "partial" that the handler had buffered nor a reply to the second request may
  // appear.
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(std::regex_search(
      err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: panic serving 192\\.0\\.2\\.1:1234: boom\n")))
      << err;
  EXPECT_GT(err.size(), 60u) << "a stack trace follows";
}

TEST(SessionTest, SemicolonsInTheQueryAreWarnedAbout) {
  Conversation c;
  // The same query with "&" must log nothing, which shows that the warning below comes from the
  // semicolon.
  EXPECT_EQ(Logged("GET /hello?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n", c), "");
  EXPECT_TRUE(std::regex_search(Logged("GET /hello?a=1;b=2 HTTP/1.1\r\nHost: x\r\n\r\n", c),
                                std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: URL query contains semicolon")));
  EXPECT_NE(c.out.find("hello\n"), std::string::npos) << "the request is served as usual";
}

// A 204 reply has no body, so a client would take the handler's "dropped" for the start of the
// next reply. The second request shows that the connection is still usable.
TEST(SessionTest, A204DropsTheBodySoThePipelineStaysInStep) {
  const Conversation c = Converse(
      "GET /no-content HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.out,
            "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: D\r\n\r\nhello\n");
}

TEST(SessionTest, AStatusThatCannotBeSentGets500AndIsLogged) {
  Conversation c;
  const std::string err = Logged("GET /switch HTTP/1.1\r\nHost: x\r\n\r\n", c);
  EXPECT_FALSE(c.closed);
  // Masked here because the session stayed open, and Converse masks dates only on a close.
  EXPECT_EQ(MaskDate(c.out),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 25\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n500 Internal Server Error");
  // regex_match has to cover the whole log, so exactly this one line may be written.
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: cannot send status "
                                               "101 from the handler serving 192\\.0\\.2\\.1:1234; sent 500 instead\n")))
      << err;
}

TEST(SessionTest, CleanEndsGetNoReply) {
  // The inputs stop before any byte, inside the request line, and just before the blank line that
  // would complete the head. None is a whole request, so there is nothing to answer.
  for (const std::string input : {"", "GET /hel", "GET /hello HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(input);
    const Conversation c = Converse(input);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(c.out, "");
  }
}

// A session driven as a connection drives it, reading into ReadSpace(),
// with a head budget shared with other sessions.
class Reader {
 public:
  Reader(memory::Budget& budget, std::string input)
      : s_(TestRoutes(), "192.0.2.1:1234", &budget), input_(std::move(input)) {}
  // Runs until the session waits, closes, or wants input that is not there
  // yet; returns that action.
  Session::Action Run() {
    // Can be called again after kWait: the caller grants the budget through session() and the loop
    // resumes, with input position and output kept in the members.
    for (;;) {
      const Session::Action a = s_.Next();
      switch (a) {
        case Session::Action::kRead: {
          if (pos_ == input_.size()) return a;
          const std::span<char> space = s_.ReadSpace();
          most_space_ = std::max(most_space_, space.size());
          // The session decides how much it will take at once, so a long input is copied over
          // several rounds; Received(n) then tells it how much of the space was filled.
          const size_t n = std::min(space.size(), input_.size() - pos_);
          std::copy_n(input_.data() + pos_, n, space.data());
          pos_ += n;
          s_.Received(n);
          break;
        }
        case Session::Action::kHandle:
          s_.Handle();
          break;
        case Session::Action::kWrite:
          for (auto b : s_.Output()) out_.append(reinterpret_cast<const char*>(b.data()), b.size());
          s_.Sent();
          break;
        case Session::Action::kWait:
        case Session::Action::kClose:
          return a;
      }
    }
  }
  Session& session() { return s_; }
  const std::string& out() const { return out_; }
  // The number of input bytes handed to the session so far, which shows how far it reads before it
  // has budget.
  size_t read() const { return pos_; }

 private:
  Session s_;
  std::string input_;
  size_t pos_ = 0;
  size_t most_space_ = 0;
  std::string out_;
};

std::string longHead(size_t bytes) {
  std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  while (head.size() + 4 + 2 <= bytes) head += "a:\r\n";
  return head + "\r\n";
}

// Heads within the allowance never touch the budget; a longer one draws on
// it, waits while others hold it, and gives it back once answered.
TEST(SessionBudgetTest, LongHeadsDrawOnTheBudgetAndWaitForIt) {
  memory::Budget budget(Session::kMinHeadBudget);
  Reader small(budget, longHead(6000));
  EXPECT_EQ(small.Run(), Session::Action::kRead);
  EXPECT_NE(small.out().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(budget.InUse(), 0u) << "a head of 6,000 bytes fits the allowance";

  // Takes the whole capacity, so the long head below finds nothing left and has to wait.
  memory::Reservation others = budget.TryReserve(budget.Capacity());
  Reader big(budget, longHead(40000));
  ASSERT_EQ(big.Run(), Session::Action::kWait);
  const size_t read_before = big.read();
  EXPECT_LE(read_before, Session::kAllowance) << "read past the allowance without budget";
  const Session::Wait& w = big.session().Waiting();
  EXPECT_EQ(w.Budget, &budget);
  EXPECT_GT(w.Bytes, 0u);
  EXPECT_FALSE(w.Deadline.has_value()) << "input waits without a time limit";

  // The others give back; the wait is granted as a connection would be.
  others.Reset();
  // The capacity is free again, so the ticket can be taken at once and the callback has nothing to
  // do.
  auto ticket = budget.Queue(w.Bytes, [] {});
  big.session().Granted(ticket->Take());
  // The head may need more budget several times as it grows, and each wait is granted what it asks
  // for. kRead ends the loop: all the input is used up and the session wants more.
  for (Session::Action a = big.Run(); a != Session::Action::kRead; a = big.Run()) {
    ASSERT_EQ(a, Session::Action::kWait);
    big.session().Granted(budget.TryReserve(big.session().Waiting().Bytes));
  }
  EXPECT_NE(big.out().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(big.read(), longHead(40000).size());
  EXPECT_EQ(budget.InUse(), 0u) << "the head's share outlived its reply";
}

// A handler that asks to be called again once budget is granted: the
// session waits with the handler's deadline, calls it again with what was
// granted, and holds what the reply keeps until it has been sent.
TEST(SessionBudgetTest, AHandlerIsCalledAgainWithWhatWasGranted) {
  memory::Budget budget(1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The handler captures these locals by reference. They and the route table are declared before
  // the session, so they outlive it.
  int calls = 0;
  size_t granted_seen = 0;
  RouteTable routes;
  routes.Handle("/wait", [&](ResponseWriter& w, const Request&) {
    ++calls;
    if (ResponseWriter::Retry* r = w.Retried()) {
      EXPECT_EQ(r->AskedDeadline, deadline);
      // Read before the reservation is moved into the reply below, which takes it out of the
      // Retry.
      granted_seen = r->Granted.Bytes();
      w.Write("done");
      w.HoldUntilSent(std::move(r->Granted));
      return;
    }
    // Reached on the first call only, when Retried() is null. What is written before asking for a
    // retry must not show up in the final reply.
    w.Write("dropped");
    w.RetryWhenGranted(budget, 600, deadline);
  });
  Session s(routes, "192.0.2.1:1234");
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  s.Append(std::span<const char>(req.data(), req.size()));
  ASSERT_EQ(s.Next(), Session::Action::kHandle);
  s.Handle();
  ASSERT_EQ(s.Next(), Session::Action::kWait);
  EXPECT_EQ(s.Waiting().Budget, &budget);
  EXPECT_EQ(s.Waiting().Bytes, 600u);
  ASSERT_TRUE(s.Waiting().Deadline.has_value());
  EXPECT_EQ(*s.Waiting().Deadline, deadline);
  // Of the 1000 bytes, 600 are now reserved. They pass from the session to the handler and on to
  // the reply, and come back at Sent().
  s.Granted(budget.TryReserve(600));
  ASSERT_EQ(s.Next(), Session::Action::kHandle);
  s.Handle();
  ASSERT_EQ(s.Next(), Session::Action::kWrite);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(granted_seen, 600u);
  std::string out;
  for (auto b : s.Output()) out.append(reinterpret_cast<const char*>(b.data()), b.size());
  // The blank line directly before "done" shows that the body starts with the second call's text.
  EXPECT_NE(out.find("\r\n\r\ndone"), std::string::npos);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_EQ(budget.InUse(), 600u) << "the reply's share went back before it was sent";
  s.Sent();
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace http
