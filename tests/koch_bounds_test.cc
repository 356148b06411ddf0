// What clients can make koch hold, from the outside: heads that never end,
// clients that never read a big reply, a standard error that nobody reads.
// Memory stays within the budgets koch is given here (16 MiB for heads,
// 128 MiB for pictures), threads within their cap, and a new
// client is served meanwhile.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/picture.h"
#include "png/encode.h"
#include "png/test_util.h"
#include "tests/http_client.h"
#include "tests/process.h"
#include "tests/serving.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_serving::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 3000;
constexpr size_t kHeadBudget = size_t{16} << 20;
constexpr size_t kPictureBudget = size_t{128} << 20;
const std::string kGetPippo = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kGetPluto = "GET /pluto HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The cap on koch's threads: main, a loop per CPU, the handler pool's
// twice the CPUs plus four, and the log writer.
size_t threadCap() { return 3 * testing_serving::CpuCount() + 6; }

// A non-blocking connection to koch, with a small receive buffer, so that
// a client that does not read fills it soon.
int rawConnect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Writes data on every connection as fast as koch takes it, until all is
// written or nothing moved for quiet. Gives the bytes written.
size_t writeAll(const std::vector<int>& fds, const std::string& data, std::chrono::milliseconds quiet) {
  std::vector<size_t> sent(fds.size(), 0);
  size_t total = 0;
  auto last = Clock::now();
  for (;;) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < data.size()) {
        p.push_back({fds[i], POLLOUT, 0});
        which.push_back(i);
      }
    }
    if (p.empty() || Clock::now() - last > quiet) return total;
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if ((p[k].revents & POLLOUT) == 0) continue;
      const size_t i = which[k];
      const ssize_t n = ::send(fds[i], data.data() + sent[i], data.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
        last = Clock::now();
      } else if (n < 0 && errno != EAGAIN) {
        sent[i] = data.size();  // the connection has gone; nothing more to write
      }
    }
  }
}

// A head of about bytes bytes made of "a:\n" fields, not ended.
std::string unfinishedHead(size_t bytes) {
  std::string head = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n";
  while (head.size() + 3 <= bytes) head += "a:\n";
  return head;
}

// /pippo on a new connection each time, while the load goes on: all must be
// answered; prints the latencies seen (a benchmark measures them properly).
void expectPippoServed(int probes, const char* during) {
  std::vector<double> ms;
  for (int i = 0; i < probes; ++i) {
    const auto start = Clock::now();
    const auto r = testing_http::Get(kPort, kGetPippo);
    ASSERT_TRUE(r && r->Status == 200) << "a new client got no greeting " << during;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("/pippo on a new connection %s: median %.2f ms, slowest %.2f ms of %d\n", during,
              ms[ms.size() / 2], ms.back(), probes);
}

class KochBoundsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing_serving::PortTaken(kPort));
    testing_serving::RaiseOpenFileLimit(8192);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (koch_) {
      EXPECT_EQ(testing_serving::SanitizerReports(koch_->Stop()), "");
    }
    fs::remove(picture_);
  }
  void start() {
    koch_ = ServerProcess::Koch(KOCH_WITH_OPTIONS_PATH,
                                {"--picture", picture_.string(), "--picture-budget", std::to_string(kPictureBudget),
                                 "--head-budget", std::to_string(kHeadBudget)});
    ASSERT_TRUE(koch_->ok()) << koch_->Log();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(testing_http::Get(kPort, kGetPippo));
  }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::unique_ptr<ServerProcess> koch_;
  std::vector<int> fds_;
  const fs::path picture_ = fs::path(BUDGET_PICTURE_DIR) / "neve.png";
};

// Many clients each write a head of about 1 MB that never ends: within the
// head limit, so none may be refused. What koch holds for them stays within
// the head budget and the connections' own allowances, and goes back once
// they leave; a new client is served all along.
TEST_F(KochBoundsTest, UnfinishedHeadsStayWithinTheHeadBudget) {
  start();
  const size_t before = testing_serving::SettledResidentKiB(koch_->pid());
  constexpr size_t kFlooders = 400;
  for (size_t i = 0; i < kFlooders; ++i) {
    fds_.push_back(rawConnect());
    ASSERT_GE(fds_.back(), 0);
  }
  const std::string head = unfinishedHead(1'040'000);
  const size_t written = writeAll(fds_, head, 1500ms);
  const size_t held = testing_serving::SettledResidentKiB(koch_->pid());
  const size_t grown = held > before ? (held - before) << 10 : 0;
  std::printf("%zu connections wrote %zu MB of unfinished heads; koch grew by %zu KiB\n", kFlooders,
              written >> 20, grown >> 10);
  EXPECT_GT(written, 2 * kHeadBudget) << "the flood did not reach the budget";
  if (!testing_serving::kSanitizedMemory) {
    // The budget, each connection's own 8 KiB, and room for the rest.
    EXPECT_LT(grown, kHeadBudget + kFlooders * 8192 + (size_t{16} << 20));
  }
  EXPECT_LE(testing_serving::ThreadCount(koch_->pid()), threadCap());
  expectPippoServed(100, "during the flood");

  closeAll();
  const size_t after = testing_serving::SettledResidentKiB(koch_->pid());
  std::printf("resident: %zu KiB before, %zu KiB during, %zu KiB after\n", before, held, after);
  if (!testing_serving::kSanitizedMemory) {
    EXPECT_LT(after, before + (size_t{16} << 10)) << "koch kept memory of the heads";
  }
}

// Heads within the limit but beyond the allowance, more of them at once
// than the budget holds: each waits its turn and is answered.
TEST_F(KochBoundsTest, LongHeadsBeyondTheBudgetAreAllAnsweredInTurn) {
  start();
  constexpr int kClients = 40;  // about 40 MB of heads against 16 MiB
  std::string head = unfinishedHead(1'040'000);
  head += "\r\n";
  std::vector<std::unique_ptr<testing_http::Connection>> conns;
  for (int i = 0; i < kClients; ++i) {
    fds_.push_back(rawConnect());
    ASSERT_GE(fds_.back(), 0);
  }
  ASSERT_EQ(writeAll(fds_, head, 20s), kClients * head.size());
  for (int fd : fds_) {
    // Blocking again, to read the reply.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no reply";
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "closed without a reply";
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 40);
  }
}

// A picture whose reply is some 16.8 MB: random pixels do not compress.
std::string bigPicture() {
  image::Nrgba8Image p(image::Rectangle{0, 0, 2048, 2048});
  std::mt19937 rng(7);
  for (uint8_t& b : p.Pix()) b = static_cast<uint8_t>(rng());
  png::test::VectorSink sink;
  EXPECT_EQ(png::Encode(p, sink), png::Error::kOk);
  return std::string(sink.Data().begin(), sink.Data().end());
}

// Clients ask for a big picture and never read it. Every reply koch makes
// waits for its reader inside the picture budget, and the requests that
// wait for the budget hold no thread.
TEST_F(KochBoundsTest, RepliesNobodyReadsStayWithinThePictureBudget) {
  {
    const std::string png = bigPicture();
    fs::create_directories(picture_.parent_path());
    std::ofstream(picture_, std::ios::binary) << png;
  }
  start();
  const size_t before = testing_serving::SettledResidentKiB(koch_->pid());
  const size_t threads_before = testing_serving::ThreadCount(koch_->pid());
  constexpr int kClients = 100;
  for (int i = 0; i < kClients; ++i) {
    fds_.push_back(rawConnect());
    ASSERT_GE(fds_.back(), 0);
  }
  (void)writeAll(fds_, kGetPluto, 5s);
  std::this_thread::sleep_for(3s);
  const size_t held = testing_serving::ResidentKiB(koch_->pid());
  const size_t threads = testing_serving::ThreadCount(koch_->pid());
  std::printf("%d clients that do not read: resident %zu KiB before, %zu KiB held; threads %zu, then %zu\n",
              kClients, before, held, threads_before, threads);
  EXPECT_LE(threads, threadCap());
  if (!testing_serving::kSanitizedMemory) {
    EXPECT_LT(held - before, (kPictureBudget >> 10) + (size_t{32} << 10));
  }
  expectPippoServed(20, "while replies wait for their readers");

  // Once they leave, a client that reads gets the whole picture. (Their
  // requests still queued for the budget are made first; under a sanitizer
  // that can take longer than the 10 s a request waits, and the reply is
  // then the 500 one.)
  closeAll();
  testing_http::Connection c(kPort);
  c.Send(kGetPluto);
  const auto r = c.ReadReply(false, 60000);
  ASSERT_TRUE(r);
  if (!testing_serving::kSanitizedMemory) {
    EXPECT_EQ(r->Status, 200);
    EXPECT_GT(r->Body.size(), size_t{16} << 20);
  }
  EXPECT_TRUE(r->Status == 200 || r->Status == 500) << r->StatusLine;
}

// koch's standard error is a pipe that nobody reads, and every request
// logs a warning: requests are answered all the same, and the threads stay
// within their cap.
TEST(KochBlockedLogTest, AStandardErrorNobodyReadsHoldsUpNoRequest) {
  ASSERT_FALSE(testing_serving::PortTaken(kPort));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testing_process::Options o;
  o.err.mode = testing_process::Stream::Mode::kFd;
  o.err.fd = fds[1];
  testing_process::Child koch(KOCH_PATH, o);
  ASSERT_EQ(koch.ReadLine(5000), "Listening on http://localhost:3000\n");
  ::close(fds[1]);
  for (int i = 0; i < 200 && testing_serving::PortTaken(kPort) == false; ++i) std::this_thread::sleep_for(10ms);

  // Each line is some 150 bytes: the pipe's 64 KiB are full after a few
  // hundred, and the log's own queue soon after.
  constexpr int kRequests = 12000;
  const std::string semicolon = "GET /pippo?a=1;b=2 HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<testing_http::Connection>> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(std::make_unique<testing_http::Connection>(kPort));
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto& c = *conns[static_cast<size_t>(i) % conns.size()];
    c.Send(semicolon);
    const auto r = c.ReadReply(false, 5000);
    if (!r) break;
    answered += r->Status == 200;
  }
  EXPECT_EQ(answered, kRequests);
  const size_t threads = testing_serving::ThreadCount(koch.pid());
  std::printf("%d requests logged into a pipe nobody reads; %zu threads\n", answered, threads);
  EXPECT_LE(threads, threadCap());
  // Lines that found the queue full were dropped, and the count is logged
  // once the reader comes.
  std::string err;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  });
  ASSERT_TRUE(testing_http::Get(kPort, semicolon));
  std::this_thread::sleep_for(500ms);
  (void)koch.Stop();
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(err.find(" log lines dropped: standard error did not keep up\n"), std::string::npos);
}

}  // namespace
