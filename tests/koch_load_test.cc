// The built koch on port 3000 under load and under clients that misbehave:
// many connections at once, many pictures at once, clients that go away
// mid-reply or never read. Each case counts what the clients got and what
// koch holds afterwards (descriptors, resident memory).

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/koch_fixture.h"
#include "tests/serving.h"

namespace {

using namespace std::chrono_literals;
using testing_http::Connection;
using testing_http::Reply;
using testing_serving::OpenDescriptors;
using testing_serving::ResidentKiB;
using testing_serving::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 3000;
const std::string kGetPippo = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kGetKoch = "GET /koch.png HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr size_t kGreetingBytes = 220;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class KochLoadTest : public testing_serving::KochTest {
 protected:
  KochLoadTest() : KochTest(KOCH_PATH) {}

  // Opens n connections, sends request on each, then reads every reply.
  std::vector<std::optional<Reply>> fetchAll(size_t n, const std::string& request) {
    std::vector<std::unique_ptr<Connection>> conns;
    for (size_t i = 0; i < n; ++i) conns.push_back(std::make_unique<Connection>(kPort));
    for (auto& c : conns) c->Send(request);
    std::vector<std::optional<Reply>> replies;
    for (auto& c : conns) replies.push_back(c->ReadReply(false, 20000));
    return replies;
  }

};

TEST_F(KochLoadTest, TenThousandConnectionsOpenAtOnceAreEachServed) {
  constexpr size_t kConnections = 10'000;
  constexpr size_t kSpare = 200;  // the test's own files, koch's listener and pool
  const uint64_t limit = testing_serving::RaiseOpenFileLimit(kConnections + kSpare);
  if (limit < kConnections + kSpare) {
    GTEST_SKIP() << "the open-file hard limit (" << limit << ") is too low for " << kConnections
                 << " connections";
  }
  // koch was started before the limit was raised; start one that inherits it.
  koch_.reset();
  koch_ = ServerProcess::Koch(KOCH_PATH);
  ASSERT_TRUE(koch_->ok()) << koch_->Log();
  const size_t idle_fds = testing_serving::SettledDescriptors(koch_->pid());

  const auto start = Clock::now();
  std::vector<std::unique_ptr<Connection>> conns;
  conns.reserve(kConnections);
  for (size_t i = 0; i < kConnections; ++i) {
    // Keep the listener's queue of connections not yet accepted short: a
    // full queue drops new connections until the client tries again, a
    // second later.
    while (i % 500 == 0 && OpenDescriptors(koch_->pid()) + 2000 < idle_fds + i) {
      ASSERT_LT(secondsSince(start), 120) << "koch stopped accepting";
      std::this_thread::sleep_for(2ms);
    }
    conns.push_back(std::make_unique<Connection>(kPort));
    ASSERT_TRUE(conns.back()->ok()) << "connection " << i;
    ASSERT_LT(secondsSince(start), 120) << "connecting takes too long";
  }
  // All of them accepted and held by koch at the same time.
  size_t held = OpenDescriptors(koch_->pid());
  for (int i = 0; i < 500 && held < idle_fds + kConnections; ++i) {
    std::this_thread::sleep_for(20ms);
    held = OpenDescriptors(koch_->pid());
  }
  EXPECT_GE(held, idle_fds + kConnections);
  const double opened = secondsSince(start);

  for (auto& c : conns) c->Send(kGetPippo);
  size_t served = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto r = conns[i]->ReadReply(false, 20000);
    ASSERT_TRUE(r) << "connection " << i << " got no reply";
    if (r->Status == 200 && r->Body.size() == kGreetingBytes) ++served;
  }
  EXPECT_EQ(served, kConnections);
  std::printf("%zu connections: open in %.2f s, all served after %.2f s; koch held %zu descriptors\n",
              kConnections, opened, secondsSince(start), held);

  conns.clear();
  EXPECT_EQ(testing_serving::WaitForDescriptors(koch_->pid(), idle_fds, 20000), idle_fds);
}

// A connection per request, closed by koch after its reply in every way it
// closes: at once, after a lingering close while the client still sends,
// and for a client that sends nothing. Each one's socket goes back.
TEST_F(KochLoadTest, ConnectionsClosedAfterOneReplyLeaveNoDescriptorBehind) {
  struct Case {
    const char* name;
    std::string request;  // empty: the client closes without sending
    int status;
  };
  const Case cases[] = {
      {"Connection: close", "GET /pippo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 200},
      {"HTTP/1.0", "GET /pippo HTTP/1.0\r\n\r\n", 200},
      {"closing request with a request after it",
       "GET /pippo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" + kGetPippo, 200},
      {"malformed request", "GET /pippo HTTP/1.1\r\nHost: localhost\r\nBad Name: x\r\n\r\n", 400},
      {"nothing sent", "", 0},
  };
  const pid_t pid = koch_->pid();
  const size_t fds_before = testing_serving::SettledDescriptors(pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 300; ++i) {
      Connection conn(kPort);
      ASSERT_TRUE(conn.ok());
      if (c.request.empty()) continue;
      conn.Send(c.request);
      const auto r = conn.ReadReply(false, 10000);
      ASSERT_TRUE(r) << "connection " << i << " got no reply";
      ASSERT_EQ(r->Status, c.status) << "connection " << i;
      ASSERT_TRUE(conn.PeerClosed(10000)) << "connection " << i << " was not closed after its reply";
    }
  }
  EXPECT_EQ(testing_serving::WaitForDescriptors(pid, fds_before, 10000), fds_before);
}

TEST_F(KochLoadTest, TwoHundredConcurrentPicturesAreIdentical) {
  const auto single = testing_http::Get(kPort, kGetKoch);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->Status, 200);
  ASSERT_TRUE(single->Chunked);
  ASSERT_EQ(single->Body.rfind("\x89PNG\r\n\x1a\n", 0), 0u);

  const auto replies = fetchAll(200, kGetKoch);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_TRUE(replies[i]);
    EXPECT_EQ(replies[i]->Status, 200);
    EXPECT_TRUE(replies[i]->Chunked);
    EXPECT_EQ(replies[i]->Field("Content-Type"), "image/png");
    EXPECT_TRUE(replies[i]->Body == single->Body) << "differs from the single picture";
  }
}

// Sends request count times on one connection, as much as the socket takes
// without waiting, and reads no reply.
// A small receive buffer makes koch's replies back up after a few of them.
std::unique_ptr<Connection> pipelineUnread(const std::string& request, size_t count) {
  auto c = std::make_unique<Connection>(kPort);
  const int small = 4096;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string burst;
  for (size_t i = 0; i < count; ++i) burst += request;
  for (size_t off = 0; off < burst.size();) {
    const ssize_t n = ::send(c->fd(), burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return c;
}

uint16_t localPort(const Connection& c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // the clients connect over IPv4
}

// Closes with a reset instead of an orderly end.
void resetOnClose(const Connection& c) {
  const linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// One keep-alive client doing greetings and pictures; returns the seconds
// it took, or a negative number when a reply was wrong.
double servedMeanwhile() {
  const auto start = Clock::now();
  Connection c(kPort);
  for (int i = 0; i < 120; ++i) {
    const bool picture = i % 6 == 5;
    c.Send(picture ? kGetKoch : kGetPippo);
    const auto r = c.ReadReply(false, 10000);
    if (!r || r->Status != 200 || (picture ? !r->Chunked : r->Body.size() != kGreetingBytes)) return -1;
  }
  return secondsSince(start);
}

TEST_F(KochLoadTest, ClientsThatGoAwayOrNeverReadLeaveNothingBehind) {
  const pid_t pid = koch_->pid();
  // Warm up, so that the pool threads and the allocator reach their level.
  for (int round = 0; round < (testing_serving::kSanitizedMemory ? 1 : 3); ++round) {
    for (const auto& r : fetchAll(200, kGetKoch)) ASSERT_TRUE(r && r->Status == 200);
  }
  const double quiet_seconds = servedMeanwhile();
  ASSERT_GT(quiet_seconds, 0);
  const size_t fds_before = testing_serving::SettledDescriptors(pid);
  const size_t rss_before = ResidentKiB(pid);

  // Clients that never read, each with more greetings asked for than the
  // socket buffers between koch and the client hold.
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(pipelineUnread(kGetPippo, 6000));
  // Clients that go away mid-reply: several pictures asked for, the first
  // 100 bytes read (part of the first reply's head), then a close or a
  // reset while koch is still writing chunked pictures.
  for (int i = 0; i < 100; ++i) {
    auto c = pipelineUnread(kGetKoch, 50);
    char buf[100];
    (void)::recv(c->fd(), buf, sizeof buf, 0);
    if (i % 2) resetOnClose(*c);
  }
  // Clients that go away mid-head, or right after a whole request.
  for (int i = 0; i < 100; ++i) {
    Connection c(kPort);
    c.Send(i % 2 ? "GET /koch.png HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(10000, 'p') : kGetKoch);
    if (i % 3 == 0) resetOnClose(c);
  }
  std::this_thread::sleep_for(300ms);
  const size_t fds_stalled = OpenDescriptors(pid);
  const size_t rss_stalled = ResidentKiB(pid);
  EXPECT_GE(fds_stalled, fds_before + stalled.size()) << "the stalled clients are not held open";
  // koch has replies queued for each client that does not read.
  size_t queued = 0;
  for (const auto& c : stalled) {
    const auto q = testing_serving::SendQueueBytes(kPort, localPort(*c));
    ASSERT_TRUE(q) << "no socket of koch's for port " << localPort(*c);
    EXPECT_GT(*q, 0u);
    queued += *q;
  }

  // Everybody else is served meanwhile.
  const double busy_seconds = servedMeanwhile();
  EXPECT_GT(busy_seconds, 0) << "a client was not served while others stalled";
  EXPECT_LT(busy_seconds, 30) << "serving slowed to a crawl";

  for (size_t i = 0; i < stalled.size(); ++i) {
    if (i % 2) resetOnClose(*stalled[i]);
  }
  stalled.clear();
  const size_t fds_after = testing_serving::WaitForDescriptors(pid, fds_before, 10000);
  std::this_thread::sleep_for(500ms);
  const size_t rss_after = ResidentKiB(pid);
  std::printf(
      "120 requests: %.3f s quiet, %.3f s beside the stalled clients (%zu bytes queued for them)\n"
      "descriptors: %zu before, %zu stalled, %zu after\n"
      "resident KiB: %zu before, %zu stalled, %zu after\n",
      quiet_seconds, busy_seconds, queued, fds_before, fds_stalled, fds_after, rss_before, rss_stalled, rss_after);
  EXPECT_EQ(fds_after, fds_before);
  if (!testing_serving::kSanitizedMemory) {
    // Freed memory may stay with the allocator's per-thread arenas; what is
    // bounded is that nothing per client stays behind.
    EXPECT_LE(rss_after, rss_before + 16 * 1024) << "resident memory did not come back";
  }
}

}  // namespace
