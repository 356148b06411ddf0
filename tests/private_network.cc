// Runs a command in a network of its own: a new network namespace with its
// loopback up, so that the servers tests start on fixed ports (koch's 3000)
// neither meet nor disturb whatever listens on the machine's ports.
//
//   private_network COMMAND [ARG...]
//     runs COMMAND there, or on the machine's network when the kernel lets
//     this user make no namespace; COMMAND finds which in the environment,
//     KOCH_TEST_NETWORK=private or machine.
//   private_network --check-port PORT
//     says in one line which network the tests get. On the machine's, when
//     something listens on PORT there, the line names it and the status is 1.
//
// As root a network namespace is made directly. Any other user makes a user
// namespace with it, in which the user's own IDs map to themselves (not to
// root, as `unshare -rn` would): the command runs as the user it is, with
// no capabilities once executed, and only its network is different.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/port_holder.h"

namespace {

constexpr char kSelf[] = "private_network";

enum class Network { kPrivate, kMachine, kBroken };

struct Entered {
  Network network;
  std::string why;  // kMachine, kBroken: what the kernel said
};

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A new network namespace has only a loopback interface, and it is down.
bool loopbackUp(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = failure("socket");
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) why = failure("bringing up lo");
  ::close(fd);
  return ok;
}

// Leaves the machine's network for a namespace of this process's own. The
// process must still be single-threaded, which a user namespace requires.
Entered enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return {Network::kMachine, failure("unshare")};
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return {Network::kMachine, failure("unshare")};
    // Past this point the process is in the new namespaces whatever follows.
    // Only a process that may not call setgroups may map its group.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return {Network::kBroken, failure("mapping the user into its namespace")};
    }
  }
  std::string why;
  if (!loopbackUp(why)) return {Network::kBroken, why};
  return {Network::kPrivate, ""};
}

// Listens on 127.0.0.1:port and connects to it.
bool loopbackServes(uint16_t port, std::string& why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* addr = reinterpret_cast<const sockaddr*>(&a);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = server >= 0 && client >= 0;
  if (!ok) why = failure("socket");
  if (ok && (::bind(server, addr, sizeof a) != 0 || ::listen(server, 1) != 0)) {
    why = failure("listening on the private loopback");
    ok = false;
  }
  if (ok && ::connect(client, addr, sizeof a) != 0) {
    why = failure("connecting on the private loopback");
    ok = false;
  }
  if (server >= 0) ::close(server);
  if (client >= 0) ::close(client);
  return ok;
}

int checkPort(const char* arg) {
  char* end = nullptr;
  const long port = std::strtol(arg, &end, 10);
  if (*arg == '\0' || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "%s: not a port: %s\n", kSelf, arg);
    return 2;
  }
  const auto p = static_cast<uint16_t>(port);
  const Entered e = enterPrivateNetwork();
  std::string why = e.why;
  switch (e.network) {
    case Network::kPrivate:
      if (!loopbackServes(p, why)) break;
      std::printf("%s: each test that serves on port %u gets a network of its own\n", kSelf, p);
      return 0;
    case Network::kMachine:
      if (const auto holder = testing_network::FindPortHolder(p)) {
        std::printf("%s: the tests must use the machine's network (%s), and %s\n", kSelf, e.why.c_str(),
                    testing_network::Describe(p, *holder).c_str());
        return 1;
      }
      std::printf("%s: the tests use the machine's network (%s); port %u is free there\n", kSelf, e.why.c_str(), p);
      return 0;
    case Network::kBroken:
      break;
  }
  std::printf("%s: %s\n", kSelf, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--check-port") == 0) return checkPort(argv[2]);
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n       %s --check-port PORT\n", kSelf, kSelf);
    return 2;
  }
  const Entered e = enterPrivateNetwork();
  if (e.network == Network::kBroken) {
    std::fprintf(stderr, "%s: %s\n", kSelf, e.why.c_str());
    return 1;
  }
  ::setenv("KOCH_TEST_NETWORK", e.network == Network::kPrivate ? "private" : "machine", 1);
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: %s: %s\n", kSelf, argv[1], std::strerror(errno));
  return 127;
}
