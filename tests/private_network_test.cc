// The network the whole-program tests run in: finding who listens on a
// port, and private_network, which gives each test a network of its own or
// says why it cannot and who holds the port on the machine's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/port_holder.h"
#include "tests/process.h"

namespace {

using testing_network::FindPortHolder;
using testing_network::ListeningInodes;
using testing_network::ServiceOfCgroup;

// The path comes from the build as a macro that must expand to a string, so the tests run the
// program that was built beside them and not one found on PATH.
const std::string kPrivateNetwork = PRIVATE_NETWORK_PATH;

// A table as /proc/net/tcp6 shows it, trimmed: the heading, then rows of
// every kind the parser must tell apart. 0BB8 is 3000, 0A is LISTEN and 01
// ESTABLISHED.
constexpr std::string_view kTable =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 4101 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000   108        0 4102 1\n"
    "   2: 0100007F:0BB8 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 4103 1\n"
    "   3: 00000000:7530 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4104 1\n"
    "   4: 00000000:0BB9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4105 1\n"
    "   5: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0\n"
    "   6: 00000000:0BBZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4106 1\n";

TEST(PortHolderTest, ListeningInodesAreThoseOfListenersOnThePort) {
  static const struct {
    uint16_t port;
    std::vector<uint64_t> inodes;
  } kCases[] = {
      {3000, {4101, 4102}},  // IPv6 and IPv4 listeners; not the connection, not the short row
      {30000, {4104}},       // 7530 hex, not read as decimal
      {3001, {4105}},
      {80, {}},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.port);
    // Vectors compare element by element, so the inodes must also come in table order: 4101 before
    // 4102 for port 3000.
    EXPECT_EQ(ListeningInodes(kTable, tc.port), tc.inodes);
  }
  // An empty table lacks even the heading, and must give no inodes just as port 80 does above.
  EXPECT_EQ(ListeningInodes("", 3000), std::vector<uint64_t>{});
}

TEST(PortHolderTest, ServiceOfCgroupIsTheUnitThatHoldsTheProcess) {
  static const struct {
    const char* name;
    std::string_view cgroup;
    const char* service;
  } kCases[] = {
      {"cgroup v2, system service", "0::/system.slice/koch.service\n", "koch.service"},
      {"cgroup v2, subgroup of a service", "0::/system.slice/nginx.service/worker\n", "nginx.service"},
      {"user service", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/koch.service\n",
       "koch.service"},
      {"cgroup v1", "12:pids:/\n1:name=systemd:/system.slice/koch.service\n0::/\n", "koch.service"},
      {"login session", "0::/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"container root", "0::/\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ServiceOfCgroup(tc.cgroup), tc.service);
  }
}

// A listener on an ephemeral loopback port of this test's network.
class Listener {
 public:
  // Takes an address family. The port in the zeroed address stays 0, which makes bind pick a free
  // one.
  explicit Listener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage s{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // test prints it. The getsockname at the end overwrites s with the bound address, the only
    // place where the chosen port can be read.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) == 0 && ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) == 0;
    if (ok_) {
      port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
  }
  // Overload resolution tells the two constructors apart by the argument's type alone. The port
  // must be a uint16_t, as kPort is below; a plain 3000 is an int and would be taken as an address
  // family.
  explicit Listener(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Forgets the descriptor once it is closed, so that the destructor after an explicit Close does
  // not close a number that may since belong to another file. port_ is kept, because the test
  // looks the port up again after closing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// The file name alone, so that the match does not depend on the directory through which the test
// binary was started.
std::string ownCommandStart() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// The test process is itself the listener, so the expected PID is its own.
TEST(PortHolderTest, FindPortHolderNamesTheProcessThatListens) {
  static const struct {
    const char* name;
    int family;
  } kCases[] = {{"IPv4", AF_INET}, {"IPv6", AF_INET6}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Listener l(tc.family);
    ASSERT_TRUE(l.ok()) << std::strerror(errno);
    const auto holder = FindPortHolder(l.port());
    // An assertion that leaves the test, since the lines below dereference holder.
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->Pid, ::getpid());
    EXPECT_NE(holder->Command.find(ownCommandStart()), std::string::npos) << holder->Command;
    const std::string line = testing_network::Describe(l.port(), *holder);
    EXPECT_TRUE(line.starts_with("port " + std::to_string(l.port()) + " is held by PID " +
                                 std::to_string(::getpid()) + " ("))
        << line;
    l.Close();
    // With the socket gone the same port must have no holder, which shows that the answer above
    // came from this listener.
    EXPECT_FALSE(FindPortHolder(l.port()));
  }
}

// Which network private_network gives a command here: "private" or
// "machine", and the command's network namespace.
struct Given {
  std::string network;
  std::string ns;
};

// The shell prints two lines, which are split at the first line feed. For "private\nnet:[123]\n"
// the feed is at 7, so network is "private" and ns is "net:[123]", with its own line feed dropped
// to compare equal to what read_symlink returns.
Given givenNetwork() {
  const auto r = testing_process::Run(
      kPrivateNetwork, {.args = {"/bin/sh", "-c", "echo \"$KOCH_TEST_NETWORK\"; readlink /proc/self/ns/net"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t nl = r.out.find('\n');
  // Both fields stay empty here, and an empty network then fails the caller's comparison with
  // "machine".
  if (nl == std::string::npos) return {};
  std::string ns = r.out.substr(nl + 1);
  if (!ns.empty() && ns.back() == '\n') ns.pop_back();
  return {r.out.substr(0, nl), ns};
}

TEST(PrivateNetworkTest, RunsTheCommandInANetworkOfItsOwnOrSaysItIsTheMachines) {
  // The link's text identifies the namespace: two processes share a network exactly when their
  // links read the same.
  const std::string ours = std::filesystem::read_symlink("/proc/self/ns/net").string();
  const Given g = givenNetwork();
  if (g.network == "private") {
    EXPECT_NE(g.ns, ours);
  } else {
    EXPECT_EQ(g.network, "machine");
    EXPECT_EQ(g.ns, ours);
  }
}

TEST(PrivateNetworkTest, CheckPortNamesTheHolderOnlyOnTheMachinesNetwork) {
  constexpr uint16_t kPort = 3000;
  Listener held(kPort);
  ASSERT_TRUE(held.ok()) << "port 3000 is taken: " << std::strerror(errno);
  // Asked first because the right answer depends on it: in a private network the port this test
  // holds is no obstacle, while on the machine's network it must be reported with this process's
  // PID.
  const Given g = givenNetwork();
  const auto r = testing_process::Run(kPrivateNetwork, {.args = {"--check-port", "3000"}});
  if (g.network == "private") {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("gets a network of its own"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("port 3000 is held by PID " + std::to_string(::getpid()) + " ("), std::string::npos)
        << r.out;
  }
  // Either answer must be exactly one line on standard output.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Exit code 2 keeps a wrong call apart from 1, which the test above expects for a port that is
// held. 65536 would wrap to 0 in 16 bits, and 3000x would pass as 3000 if the parser ignored what
// follows the digits.
TEST(PrivateNetworkTest, UsageAndBadPortsAreRefused) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
  } kCases[] = {
      {"nothing", {}},
      {"an option", {"--help"}},
      {"no number", {"--check-port", "http"}},
      {"port 0", {"--check-port", "0"}},
      {"past 65535", {"--check-port", "65536"}},
      {"trailing text", {"--check-port", "3000x"}},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const auto r = testing_process::Run(kPrivateNetwork, {.args = tc.args});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
