#ifndef TESTS_PORT_HOLDER_H_
#define TESTS_PORT_HOLDER_H_

// Which process listens on a TCP port of this network namespace, read from
// /proc, so that a test run can say whom to stop.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_network {

// The socket inodes that listen on port in the text of /proc/net/tcp or
// /proc/net/tcp6; empty when none does.
std::vector<uint64_t> ListeningInodes(std::string_view table, uint16_t port);

// The systemd service ("koch.service") that the text of /proc/PID/cgroup
// places the process in; empty when it is in none.
std::string ServiceOfCgroup(std::string_view cgroup);

struct PortHolder {
  pid_t Pid = -1;       // -1: the socket is there, its process is not visible
  std::string Command;  // its command line, arguments joined by spaces
  std::string Service;  // its systemd service, empty when none
};

// Who listens on port (IPv4 or IPv6) in this network namespace; nullopt
// when nothing does.
std::optional<PortHolder> FindPortHolder(uint16_t port);

// One line that names the holder and how to stop it, without a line feed.
std::string Describe(uint16_t port, const PortHolder& holder);

}  // namespace testing_network

#endif  // TESTS_PORT_HOLDER_H_
