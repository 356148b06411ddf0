// Faults inside the server, seen from outside: a handler that throws and a
// process that runs out of descriptors. The test server runs the HTTP
// layer with a route that throws.

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/serving.h"

namespace {

using namespace std::chrono_literals;
using testing_http::Connection;
using testing_serving::ServerProcess;

const std::string kTestServer = TEST_SERVER_PATH;
const std::string kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

std::string localAddr(const Connection& c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Waits up to timeout_ms until the log holds n matches of pattern.
std::vector<std::smatch> waitForLines(const ServerProcess& s, const std::regex& pattern, size_t n,
                                      int timeout_ms, std::string& log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    log = s.Log();
    std::vector<std::smatch> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
      found.push_back(*it);
    }
    if (found.size() >= n || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(FaultTest, AThrowingHandlerIsLoggedAndClosesOnlyItsConnection) {
  auto server = ServerProcess::TestServer(kTestServer);
  ASSERT_TRUE(server->ok());
  // A connection opened before the fault, idle meanwhile.
  Connection before(server->port());
  ASSERT_TRUE(before.ok());

  Connection faulty(server->port());
  ASSERT_TRUE(faulty.ok());
  const std::string addr = localAddr(faulty);
  faulty.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n" + kHello);
  // Closed without a reply, and the pipelined request never answered.
  EXPECT_EQ(faulty.ReadToEnd(5000), "");
  EXPECT_TRUE(faulty.PeerClosed(100));

  std::string log;
  const std::regex panic(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: panic serving ([^ ]+): handler fault on purpose\n");
  const auto lines = waitForLines(*server, panic, 1, 5000, log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_EQ(lines[0].position(0), 0) << "the panic line is the first line\n" << log;
  EXPECT_EQ(lines[0][1].str(), addr);
  // The stack trace follows: frames, one a line, the thrower among them,
  // up to the next line with a date or the end of the log.
  std::string trace = log.substr(static_cast<size_t>(lines[0].position(0) + lines[0].length(0)));
  static const std::regex kNextLine("\n\\d{4}/\\d{2}/\\d{2} ");
  std::smatch next;
  if (std::regex_search(trace, next, kNextLine)) trace.resize(static_cast<size_t>(next.position(0)) + 1);
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
  EXPECT_LE(trace.size(), 65536u + 1);
  EXPECT_NE(trace.find("throwingHandler"), std::string::npos) << trace;

  // Both the old connection and a new one are served.
  for (Connection* c : {&before, static_cast<Connection*>(nullptr)}) {
    std::unique_ptr<Connection> fresh;
    if (!c) {
      fresh = std::make_unique<Connection>(server->port());
      c = fresh.get();
    }
    c->Send(kHello);
    const auto r = c->ReadReply(false, 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "hello\n");
  }
  EXPECT_EQ(testing_serving::SanitizerReports(server->Stop()), "");
}

// The delay of each accept-error line, in order.
std::vector<std::string> delays(const std::vector<std::smatch>& lines) {
  std::vector<std::string> out;
  for (const auto& m : lines) out.push_back(m[1].str());
  return out;
}

// The server's virtual memory in KiB (VmSize).
size_t virtualKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

// The server's VmSize once it has held for 200 ms (0 if it never does
// within 10 s). A thread's first allocation makes its malloc arena: glibc
// maps twice a heap's space, then unmaps the half it does not align to. A
// loop thread may do that after it has been counted, on a busy machine, and
// a size read in between is too large by up to 64 MiB for each arena
// being made.
size_t settledVirtualKiB(pid_t pid) {
  size_t last = 0;
  int same = 0;
  for (int i = 0; i < 500; ++i) {
    const size_t now = virtualKiB(pid);
    same = now == last ? same + 1 : 0;
    if (same == 10) return now;
    last = now;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// The server's address space is held to half a MiB more than it uses, too
// little for a thread's stack (2 MiB at the least, where the stack limit is
// unlimited): the thread that a request needs cannot start.
// That is logged, and the request is served all the same.
TEST(FaultTest, AThreadThatCannotStartIsLoggedAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime maps memory of its own at any time";
#endif
  auto server = ServerProcess::TestServer(kTestServer);
  ASSERT_TRUE(server->ok()) << server->Log();
  // Its loops' threads have started, beside the main thread.
  const size_t started = testing_serving::CpuCount() + 1;
  for (int i = 0; i < 500 && testing_serving::ThreadCount(server->pid()) < started; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(testing_serving::ThreadCount(server->pid()), started);
  rlimit old{};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_AS, nullptr, &old), 0);
  const size_t used = settledVirtualKiB(server->pid());
  ASSERT_GT(used, 0u) << "the address space never settled";
  const rlimit tight{(used + 512) * 1024, old.rlim_max};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_AS, &tight, nullptr), 0);

  // A route that runs long runs on the handler pool, which has no thread
  // yet and can start none: the loop runs it.
  const auto r = testing_http::Get(server->port(), "GET /hello-long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << server->Log();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "hello\n");
  std::string log;
  EXPECT_EQ(waitForLines(*server, std::regex("http: cannot start a handler thread: [^\n]+\n"), 1, 5000, log).size(),
            1u)
      << log;

  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_AS, &old, nullptr), 0);
  const auto again = testing_http::Get(server->port(), "GET /hello-long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 200);
  EXPECT_EQ(testing_serving::SanitizerReports(server->Stop()), "");
}

TEST(FaultTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // That build also checks virtual calls with UndefinedBehaviorSanitizer,
  // whose runtime tests an object's memory through a pipe: with no
  // descriptor left, every virtual call is reported as one on a bad object
  // and the reports pile up on the runtime's lock.
  GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
  // A few descriptors for connections beyond what the server itself holds:
  // each of its event loops (one per CPU it may use) has a listener and a
  // few descriptors of its own.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int kLimit = 48 + 5 * CPU_COUNT(&cpus);
  auto server = ServerProcess::TestServer(kTestServer, {"--nofile", std::to_string(kLimit)});
  ASSERT_TRUE(server->ok()) << server->Log();
  const std::regex accept_error(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: Accept error: [^\n]*; retrying in (\\d+m?s)\n");
  // The delay doubles from 5 ms and is capped at 1 s.
  const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s",   "1s"};
  auto after = [&](const std::string& d) {
    const auto it = std::find(doubling.begin(), doubling.end(), d);
    return it == doubling.end() || it + 1 == doubling.end() ? std::string("1s") : *(it + 1);
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string log;
    const size_t seen = waitForLines(*server, accept_error, 0, 0, log).size();
    // More connections than the server has descriptors for; the kernel
    // completes them into the listener's queue all the same.
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 2 * kLimit; ++i) {
      held.push_back(std::make_unique<Connection>(server->port()));
      ASSERT_TRUE(held.back()->ok()) << i;
    }
    // The first round waits for the whole doubling and the cap; later ones
    // for the first line, which starts again at 5 ms after the accepts that
    // succeeded in between.
    std::vector<std::string> d;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    for (;;) {
      d = delays(waitForLines(*server, accept_error, 0, 0, log));
      d.erase(d.begin(), d.begin() + static_cast<ptrdiff_t>(seen));
      const auto last_reset = std::find(d.rbegin(), d.rend(), "5ms");
      const size_t run = static_cast<size_t>(last_reset - d.rbegin()) + 1;
      if ((round == 0 ? last_reset != d.rend() && run >= doubling.size() : !d.empty()) ||
          std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(d.empty()) << log;
    EXPECT_EQ(d[0], "5ms") << log;
    // Every line either doubles the one before or starts again at 5 ms
    // after a successful accept (a descriptor came free for a moment).
    for (size_t i = 1; i < d.size(); ++i) {
      EXPECT_TRUE(d[i] == after(d[i - 1]) || d[i] == "5ms") << "line " << i << "\n" << log;
    }
    if (round == 0) {
      const auto reset = std::find(d.rbegin(), d.rend(), "5ms").base() - 1;
      const std::vector<std::string> run(reset, d.end());
      ASSERT_GE(run.size(), doubling.size()) << log;
      EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + static_cast<ptrdiff_t>(doubling.size())),
                doubling)
          << log;
    }

    // Once the clients go, the server has descriptors again and serves.
    held.clear();
    const auto start = std::chrono::steady_clock::now();
    std::optional<testing_http::Reply> r;
    while (!r && std::chrono::steady_clock::now() - start < 5s) {
      Connection c(server->port());
      if (c.ok()) {
        c.Send(kHello);
        r = c.ReadReply(false, 2000);
      }
    }
    ASSERT_TRUE(r) << server->Log();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "hello\n");
  }
  EXPECT_EQ(testing_serving::SanitizerReports(server->Stop()), "");
}

}  // namespace
