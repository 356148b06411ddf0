// How the built koch serves connections, seen from outside: replies never
// reach another connection, handlers that block leave the other
// connections served, a client that writes a long body before it reads
// still gets its reply and is not read from without end, a pipelined request is read however the requests
// before it fell into reads, the threads follow the CPUs koch may use, and a
// taken port stays taken.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/koch_fixture.h"
#include "tests/process.h"
#include "tests/serving.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_http::Connection;
using testing_http::Reply;
using testing_serving::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 3000;
const std::string kGetPippo = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kGetPluto = "GET /pluto HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view kGreetingStart = "\n      <!doctype html>\n";
constexpr size_t kGreetingBytes = 220;

bool isGreeting(const std::optional<Reply>& r) {
  return r && r->Status == 200 && r->Body.size() == kGreetingBytes && r->Body.starts_with(kGreetingStart);
}

// The threads of pid that run handlers (loops and the handler pool): how
// many wait in the open of a FIFO for a writer, how many in a read of a
// pipe for data, and a line for each thread (name, where it sleeps, its
// system call) to show when a test fails.
//
// /proc/PID/task/TID/wchan names where a thread sleeps in the kernel: once
// the open has found the FIFO, the function that waits for a writer
// ("wait_for_partner"; "pipe_wait" in older kernels; "fifo_open" where it is
// inlined); a read of an empty pipe with a writer waits in "pipe_read"
// ("anon_pipe_read" in newer kernels, "pipe_wait" in older ones). A thread that sleeps in an open before
// that (on memory, on a lock, its path not yet looked up) would open
// whatever the name is by the time it wakes, so it is not counted. Where the
// kernel names no function (wchan "0"), the system call
// (/proc/PID/task/TID/syscall starts with its number) is the nearest sign:
// openat (257 on x86-64) for an open, read (0) for a read.
struct HandlerThreads {
  size_t in_fifo_open = 0;
  size_t in_pipe_read = 0;
  std::string states;
};

HandlerThreads lookAtHandlerThreads(pid_t pid) {
  HandlerThreads t;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream name_file(e.path() / "comm");
    std::string name;
    if (!(name_file >> name) || (name != "http-loop" && name != "http-handler")) continue;
    std::ifstream wchan_file(e.path() / "wchan");
    std::ifstream call_file(e.path() / "syscall");
    std::string wchan;
    std::string call;
    wchan_file >> wchan;
    call_file >> call;
    const bool named = !wchan.empty() && wchan != "0";
    if (named ? wchan == "wait_for_partner" || wchan == "fifo_open" || (wchan == "pipe_wait" && call != "0")
              : call == std::to_string(SYS_openat)) {
      ++t.in_fifo_open;
    }
    if (named ? wchan == "pipe_read" || wchan == "anon_pipe_read" || (wchan == "pipe_wait" && call == "0")
              : call == std::to_string(SYS_read)) {
      ++t.in_pipe_read;
    }
    t.states += name + " " + e.path().filename().string() + ": wchan " + wchan + ", syscall " + call + "\n";
  }
  return t;
}

// Waits up to 30 s until n threads of pid wait in the open of a FIFO, or in
// a read of one; gives what the threads were doing then, or nothing.
std::optional<std::string> waitForBlocked(pid_t pid, size_t n, bool in_read = false) {
  for (int i = 0; i < 3000; ++i) {
    HandlerThreads t = lookAtHandlerThreads(pid);
    if ((in_read ? t.in_pipe_read : t.in_fifo_open) >= n) return std::move(t.states);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

class KochServingTest : public testing_serving::KochTest {
 protected:
  KochServingTest() : KochTest(KOCH_PATH) {}
};

// Clients that close mid-stream while others keep asking on open
// connections: every reply on an open connection is its own.
TEST_F(KochServingTest, RepliesNeverReachAnotherConnection) {
  constexpr int kClosers = 8;
  constexpr int kAskers = 8;
  const auto run_for = 3s;
  std::string flood;
  while (flood.size() < (1u << 20)) flood += "GET /pluto HTTP/1.1\r\nHost: x\r\n\r\n";

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClosers; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        // An HTTP/1.0 request that the server closes after; the client then
        // keeps writing requests into the closing connection.
        Connection c(kPort);
        if (!c.ok()) continue;
        c.Send("GET /pippo HTTP/1.0\r\n\r\n");
        (void)c.ReadToEnd(2000);
        c.Send(flood);
      }
    });
  }
  for (int i = 0; i < kAskers; ++i) {
    threads.emplace_back([&] {
      Connection c(kPort);
      while (!done && c.ok()) {
        c.Send(kGetPippo);
        const auto r = c.ReadReply(false, 5000);
        if (!r) break;
        ++answered;
        if (!isGreeting(r)) ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(run_for);
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(answered.load(), 100);
  EXPECT_EQ(wrong.load(), 0) << "of " << answered.load() << " replies on open connections";
}

// A client that writes a long body before it reads, as many HTTP clients
// do, or streams one without end. koch answers after the discard, with
// Connection: close, and reads on only until the client has acknowledged
// the reply, or 1 MiB more at most: what the client can send is the
// discard, that bound and what the socket buffers between the two hold,
// not whatever it likes. The client's writes then fail, and the reply has
// arrived whole all the same.
TEST_F(KochServingTest, ALongBodyWrittenBeforeReadingGetsItsReplyAndALingerThatEnds) {
  constexpr size_t kDiscard = 256u << 10;
  constexpr size_t kLingerBound = 1u << 20;
  // koch's receive buffer grows to tcp_rmem's largest at most.
  std::ifstream rmem_file("/proc/sys/net/ipv4/tcp_rmem");
  size_t rmem_min = 0;
  size_t rmem_default = 0;
  size_t rmem_max = 0;
  ASSERT_TRUE(rmem_file >> rmem_min >> rmem_default >> rmem_max);
  static const struct {
    const char* name;
    uint64_t length;  // the body's Content-Length
    size_t sent_at_most;  // what the client tries to send
  } kCases[] = {
      {"a body of 20 MiB", 20u << 20, 20u << 20},
      // koch without the bound read GBs of such a body in seconds.
      {"a body of 4 GiB", uint64_t{1} << 32, 256u << 20},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Connection c(kPort);
    ASSERT_TRUE(c.ok());
    const int small = 65536;
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(::getsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    const timeval limit{10, 0};  // a koch that stopped reading fails the send, not the run
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
    c.Send("POST /pippo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(tc.length) + "\r\n\r\n");
    const std::string block(1 << 16, 'x');
    size_t sent = 0;
    int err = 0;
    while (sent < tc.sent_at_most) {
      const ssize_t n = ::send(c.fd(), block.data(), std::min(block.size(), tc.sent_at_most - sent), MSG_NOSIGNAL);
      if (n < 0) {
        err = errno;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << "after " << sent << " bytes: " << std::strerror(err);
    const size_t bound = kDiscard + kLingerBound + rmem_max + static_cast<size_t>(sndbuf);
    EXPECT_LE(sent, bound) << "koch went on reading";
    std::printf("%s: %zu bytes sent before koch closed; the bound is %zu\n", tc.name, sent, bound);
    const auto r = c.ReadReply(false, 5000);
    ASSERT_TRUE(isGreeting(r));
    EXPECT_EQ(r->Field("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed(5000));
  }
}

// A request that ends exactly where a read's room ends leaves koch with
// nothing buffered between requests, while the request pipelined behind it
// is still in the socket and brings no new event: it must still be read
// and answered. A connection's reads have room for 512 bytes at first,
// doubling up to 4,096; the first request goes before, so that the
// connection has waited for input once already.
TEST_F(KochServingTest, ARequestPipelinedBehindOneThatFillsAReadIsAnswered) {
  const std::string start = "GET /pippo HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  for (const size_t size : {512, 1024, 2048, 4096, 8192, 16384}) {
    SCOPED_TRACE("first request of " + std::to_string(size) + " bytes");
    Connection c(kPort);
    ASSERT_TRUE(c.ok());
    c.Send(kGetPippo);
    ASSERT_TRUE(isGreeting(c.ReadReply(false, 5000)));
    std::this_thread::sleep_for(5ms);  // koch waits for the next request
    c.Send(start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n" + kGetPippo);
    ASSERT_TRUE(isGreeting(c.ReadReply(false, 5000)));
    ASSERT_TRUE(isGreeting(c.ReadReply(false, 2000))) << "the pipelined request got no reply";
  }
}

// One event loop per CPU the process may use, each run by one thread; the
// main thread waits for them.
TEST(KochThreadsTest, LoopsFollowTheCpusKochMayUse) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs threads of its own";
#endif
  ASSERT_FALSE(testing_serving::PortTaken(kPort));
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  const int want_loops = CPU_COUNT(&two);
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  auto koch = ServerProcess::Koch(KOCH_PATH);  // inherits the affinity
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(koch->ok()) << koch->Log();
  // The threads start as koch begins to serve; give them a moment.
  const auto want = static_cast<size_t>(want_loops + 1);
  for (int i = 0; i < 100 && testing_serving::ThreadCount(koch->pid()) < want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing_serving::ThreadCount(koch->pid()), want);
  EXPECT_EQ(testing_serving::SanitizerReports(koch->Stop()), "");
}

// A koch whose picture is a FIFO: every /pluto handler blocks in its open
// until the test opens the FIFO for writing.
class KochBlockedHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing_serving::PortTaken(kPort));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    koch_ = ServerProcess::Koch(KOCH_WITH_OPTIONS_PATH, {"--picture", fifo_.string()});
    ASSERT_TRUE(koch_->ok()) << koch_->Log();
  }
  void TearDown() override {
    release();
    if (koch_) {
      EXPECT_EQ(testing_serving::SanitizerReports(koch_->Stop()), "");
    }
    fs::remove_all(dir_);
  }
  // Lets every handler blocked in its open go on (to an empty picture).
  void release() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }

  const fs::path dir_ = TMP_PICTURE_DIR;
  const fs::path fifo_ = fs::path(TMP_PICTURE_DIR) / "neve.png";
  std::unique_ptr<ServerProcess> koch_;
};

// Handlers blocked in the open of the FIFO (no writer), or in its read (a
// writer that writes nothing).
TEST_F(KochBlockedHandlerTest, MoreBlockedHandlersThanCpusLeaveTheOthersServed) {
  static const struct {
    const char* name;
    bool in_read;
  } kCases[] = {{"blocked in the open", false}, {"blocked in a read", true}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // A writer that writes nothing: the opens go through, the reads wait.
    const int writer = tc.in_read ? ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (tc.in_read) {
      ASSERT_GE(writer, 0);
    }
    Connection open_one(kPort);
    open_one.Send(kGetPippo);
    ASSERT_TRUE(isGreeting(open_one.ReadReply()));

    const int blocked = 2 * static_cast<int>(testing_serving::CpuCount()) + 2;
    std::vector<std::unique_ptr<Connection>> pluto;
    for (int i = 0; i < blocked; ++i) {
      pluto.push_back(std::make_unique<Connection>(kPort));
      pluto.back()->Send(kGetPluto);
    }
    const auto states = waitForBlocked(koch_->pid(), static_cast<size_t>(blocked), tc.in_read);
    ASSERT_TRUE(states) << lookAtHandlerThreads(koch_->pid()).states;

    // Served while every one of those handlers is still blocked.
    open_one.Send(kGetPippo);
    EXPECT_TRUE(isGreeting(open_one.ReadReply(false, 5000))) << "on an open connection";
    EXPECT_TRUE(isGreeting(testing_http::Get(kPort, kGetPippo))) << "on a new connection";
    for (auto& c : pluto) {
      pollfd p{c->fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a /pluto request was answered while blocked; the threads:\n" << *states;
    }

    // Once the picture opens (or its writer goes), each blocked request
    // ends with the reply for a picture that cannot be decoded.
    if (tc.in_read) ::close(writer);
    release();
    for (auto& c : pluto) {
      const auto r = c->ReadReply(false, 10000);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Status, 500) << "the threads when the FIFO had its readers:\n" << *states;
    }
  }
}

// /pluto runs long, on koch's pool of threads; handlers there that block
// must not keep a picture that opens from being served.
TEST_F(KochBlockedHandlerTest, BlockedLongHandlersLeaveRoomForOthers) {
  // A real picture first: it is served.
  const fs::path picture = dir_ / "picture.png";
  fs::copy_file(BUNDLED_PICTURE, picture);
  fs::remove(fifo_);
  fs::create_hard_link(picture, fifo_);
  for (int i = 0; i < 8; ++i) {
    const auto r = testing_http::Get(kPort, kGetPluto);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 200);
  }

  // Now a FIFO, kept under a second name too, so that it can be opened
  // for writing once its first name is a picture again.
  const fs::path held = dir_ / "held";
  fs::remove(fifo_);
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  fs::create_hard_link(held, fifo_);
  const int blocked = 2 * static_cast<int>(testing_serving::CpuCount()) + 2;
  std::vector<std::unique_ptr<Connection>> pluto;
  for (int i = 0; i < blocked; ++i) {
    pluto.push_back(std::make_unique<Connection>(kPort));
    pluto.back()->Send(kGetPluto);
  }
  const auto states = waitForBlocked(koch_->pid(), static_cast<size_t>(blocked));
  ASSERT_TRUE(states);

  // More handlers are blocked than there are CPUs; a request whose picture
  // opens is served all the same.
  fs::remove(fifo_);
  fs::create_hard_link(picture, fifo_);
  const auto served = testing_http::Get(kPort, kGetPluto);
  ASSERT_TRUE(served) << "a /pluto request waited behind the blocked ones";
  EXPECT_EQ(served->Status, 200);
  EXPECT_TRUE(isGreeting(testing_http::Get(kPort, kGetPippo)));

  const int fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (auto& c : pluto) {
    const auto r = c->ReadReply(false, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 500) << "the threads when the FIFO had its readers:\n" << *states;
  }
}

// Runs a koch while port 3000 is taken: it prints its start-up line, then
// the listen error, and exits 1 (a koch that went on serving is stopped).
void expectListenError() {
  testing_process::Child koch(KOCH_PATH);
  EXPECT_EQ(koch.ReadLine(5000), "Listening on http://localhost:3000\n");
  const auto r = koch.Wait(5000);
  ASSERT_TRUE(r) << "koch is serving on a taken port";
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_TRUE(std::regex_match(r->err, std::regex("koch: listen on :3000: .+\n"))) << r->err;
}

// Binds and listens on port 3000 of every IPv4 address, with SO_REUSEPORT
// when asked.
int foreignListener(bool reuse_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(KochTakenPortTest, AForeignListenerKeepsThePortAndEveryConnection) {
  static const struct {
    const char* name;
    bool reuse_port;
  } kCases[] = {{"plain listener", false}, {"listener with SO_REUSEPORT", true}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(testing_serving::PortTaken(kPort));
    const int fd = foreignListener(tc.reuse_port);
    ASSERT_GE(fd, 0) << "port 3000 is taken";
    expectListenError();

    // Every connection reaches the listener that held the port.
    constexpr int kConnections = 200;
    int accepted = 0;
    for (int i = 0; i < kConnections; ++i) {
      Connection c(kPort);
      ASSERT_TRUE(c.ok()) << i;
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer >= 0) {
        ++accepted;
        ::close(peer);
      }
    }
    ::close(fd);
    EXPECT_EQ(accepted, kConnections);
  }
}

// Two kochs started at the same moment: exactly one serves, the other
// prints the listen error and exits 1, however their starts interleave.
TEST(KochTakenPortTest, OfTwoKochsStartedTogetherExactlyOneServes) {
  constexpr int kTrials = 30;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_FALSE(testing_serving::PortTaken(kPort));
    testing_process::Child a(KOCH_PATH);
    testing_process::Child b(KOCH_PATH);
    EXPECT_EQ(a.ReadLine(5000), "Listening on http://localhost:3000\n");
    EXPECT_EQ(b.ReadLine(5000), "Listening on http://localhost:3000\n");
    // The loser ends by itself, soon; the winner goes on serving.
    std::optional<testing_process::Result> ra;
    std::optional<testing_process::Result> rb;
    for (int i = 0; i < 100 && !ra && !rb; ++i) {
      ra = a.Wait(10);
      if (!ra) rb = b.Wait(10);
    }
    ASSERT_TRUE(ra || rb) << "both kochs went on serving";
    testing_process::Child& winner = ra ? b : a;
    const testing_process::Result& lost = ra ? *ra : *rb;
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_TRUE(std::regex_match(lost.err, std::regex("koch: listen on :3000: .+\n"))) << lost.err;
    EXPECT_FALSE(winner.Wait(50)) << "neither koch serves";
    EXPECT_TRUE(isGreeting(testing_http::Get(kPort, kGetPippo)));
    (void)winner.Stop();
  }
}

TEST_F(KochServingTest, ASecondKochExitsAndTheFirstKeepsEveryConnection) {
  expectListenError();

  constexpr int kRequests = 200;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) answered += isGreeting(testing_http::Get(kPort, kGetPippo)) ? 1 : 0;
  EXPECT_EQ(answered, kRequests);
}

}  // namespace
