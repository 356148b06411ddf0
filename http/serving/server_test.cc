#include "http/serving/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "http/reply/response.h"
#include "http/route/route_table.h"
#include "tests/http_client.h"

namespace http {
namespace {

using testing_http::Connection;

class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    routes_ = new RouteTable;
    routes_->Handle("/hello", [](ResponseWriter& w, const Request&) { w.Write("hello\n"); });
    routes_->Handle("/big", [](ResponseWriter& w, const Request&) {
      // More than the socket buffers of both ends hold.
      static const std::string big(8 << 20, 'x');
      w.Write(big);
    });
    routes_->Handle(
        "/slow",
        [](ResponseWriter& w, const Request&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          w.Write("slow\n");
        },
        Runs::kLong);
    routes_->Handle("/addr", [](ResponseWriter& w, const Request& r) { w.Write(r.RemoteAddr); });
  }

  void SetUp() override {
    server_.Addr = ":0";
    ASSERT_FALSE(server_.Listen());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
  }
  uint16_t port() const { return server_.Port(); }

  static RouteTable* routes_;
  Server server_{*routes_, "http-server-test-port-"};
  std::thread thread_;
};

RouteTable* ServerTest::routes_ = nullptr;

TEST_F(ServerTest, AnswersOnIpv4AndIpv6Loopback) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Connection c(port(), host);
    if (!c.ok() && std::string(host) == "::1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(c.ok());
    c.Send("GET /addr HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    // IPv4 clients show as IPv4, not as mapped IPv6 addresses.
    EXPECT_EQ(r->Body.rfind(std::string(host) == "::1" ? "[::1]:" : "127.0.0.1:", 0), 0u) << r->Body;
  }
}

TEST_F(ServerTest, KeepsTheConnectionForManyRequests) {
  Connection c(port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 200; ++i) {
    c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c.ReadReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Body, "hello\n");
  }
  // Pipelined, all at once.
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  c.Send(burst);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.ReadReply()) << i;
}

TEST_F(ServerTest, ClientsThatDoNotReadHoldUpNobody) {
  // More stalled clients than the pool has threads.
  const unsigned stalled = 2 * std::max(1u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::unique_ptr<Connection>> idle;
  for (unsigned i = 0; i < stalled; ++i) {
    idle.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(idle.back()->ok());
    idle.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Connection c(port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 20; ++i) {
    c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // A held-up request would never be answered; the time limit only
    // keeps a failing run short (the stalled handlers are slow under TSan).
    const auto r = c.ReadReply(false, 30000);
    ASSERT_TRUE(r) << "request " << i << " was held up";
    EXPECT_EQ(r->Body, "hello\n");
  }
  // A stalled client that starts reading gets its whole reply.
  const auto big = idle.front()->ReadReply(false, 20000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Body.size(), size_t{8} << 20);
}

TEST_F(ServerTest, ALongHandlerDoesNotStallOtherConnections) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: handlers take turns";
  Connection slow(port());
  ASSERT_TRUE(slow.ok());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  const auto r = testing_http::Get(port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  const auto s = slow.ReadReply();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Body, "slow\n");
}

// A keep-alive connection that waits for its next request holds its state
// and no read buffer: with a 512-byte buffer each, the heap would grow by
// more than the bound below. The clients are plain descriptors, so that
// the heap's growth is the server's.
TEST_F(ServerTest, ConnectionsWaitingForTheirNextRequestHoldNoReadBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep books of their own";
#else
  constexpr int kConnections = 2000;
  constexpr size_t kBoundPerConnection = 768;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One request and its reply on a new connection, which then stays open.
  auto open_one = [&]() -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[512];
    size_t got = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      // The reply ends with its 6-byte body, "hello\n".
      while (got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got >= 6 && std::memcmp(reply + got - 6, "hello\n", 6) == 0) return fd;
      }
    }
    ::close(fd);
    return -1;
  };
  std::vector<int> fds;
  fds.reserve(kConnections + 100);
  for (int i = 0; i < 100; ++i) fds.push_back(open_one());  // the server's own first allocations
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const struct mallinfo2 before = ::mallinfo2();
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(open_one());
    ASSERT_GE(fds.back(), 0) << "connection " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const struct mallinfo2 after = ::mallinfo2();
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  const size_t grown = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
  EXPECT_LT(grown / kConnections, kBoundPerConnection) << grown << " bytes for " << kConnections << " connections";
#endif
}

TEST(ServerListenTest, APortInUseIsAnError) {
  const RouteTable routes;
  Server first(routes, "http-server-test-port-");
  first.Addr = "127.0.0.1:0";
  ASSERT_FALSE(first.Listen());
  Server second(routes, "http-server-test-port-");
  second.Addr = "127.0.0.1:" + std::to_string(first.Port());
  const std::error_code ec = second.Listen();
  EXPECT_EQ(ec, std::errc::address_in_use) << ec.message();
}

}  // namespace
}  // namespace http
