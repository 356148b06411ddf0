#include "tests/port_holder.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testing_network {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN, in hex
constexpr std::string_view kOurService = "koch.service";

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

template <typename T>
bool parseNumber(std::string_view s, int base, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string commandOf(pid_t pid) {
  std::string cmd = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return cmd;
}

std::vector<pid_t> processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (parseNumber(it->path().filename().string(), 10, pid)) pids.push_back(pid);
  }
  return pids;
}

// The process with a descriptor on one of the sockets; -1 when none that
// this user may look into has one.
pid_t ownerOf(const std::vector<uint64_t>& inodes) {
  for (const pid_t pid : processes()) {
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      // A socket's descriptor links to "socket:[INODE]".
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      uint64_t inode = 0;
      if (!parseNumber(std::string_view(target).substr(8, target.size() - 9), 10, inode)) continue;
      for (const uint64_t want : inodes) {
        if (inode == want) return pid;
      }
    }
  }
  return -1;
}

}  // namespace

// Each row of the table after its heading:
//   sl: local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
// with local_address ADDRESS:PORT in hex (8 digits for IPv4, 32 for IPv6)
// and st the TCP state in hex.
std::vector<uint64_t> ListeningInodes(std::string_view table, uint16_t port) {
  std::vector<uint64_t> inodes;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = splitFields(table.substr(at, end - at));
    at = end + 1;
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const size_t colon = fields[1].rfind(':');
    uint16_t local_port = 0;
    uint64_t inode = 0;
    if (colon == std::string_view::npos || !parseNumber(fields[1].substr(colon + 1), 16, local_port) ||
        !parseNumber(fields[9], 10, inode)) {
      continue;
    }
    if (local_port == port) inodes.push_back(inode);
  }
  return inodes;
}

// Each line is HIERARCHY:CONTROLLERS:PATH; a service's processes sit in a
// group whose last part of the path is the unit's name.
std::string ServiceOfCgroup(std::string_view cgroup) {
  std::string service;
  size_t at = 0;
  while (at < cgroup.size()) {
    size_t end = cgroup.find('\n', at);
    if (end == std::string_view::npos) end = cgroup.size();
    const std::string_view line = cgroup.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const size_t slash = path.rfind('/');
      const std::string_view part = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
      if (part.ends_with(".service")) {
        service = part;
        break;
      }
      if (slash == std::string_view::npos) break;
      path = path.substr(0, slash);
    }
    if (!service.empty()) break;
  }
  return service;
}

std::optional<PortHolder> FindPortHolder(uint16_t port) {
  std::vector<uint64_t> inodes = ListeningInodes(readFile("/proc/net/tcp"), port);
  for (const uint64_t inode : ListeningInodes(readFile("/proc/net/tcp6"), port)) inodes.push_back(inode);
  if (inodes.empty()) return std::nullopt;
  PortHolder holder;
  holder.Pid = ownerOf(inodes);
  if (holder.Pid >= 0) {
    holder.Command = commandOf(holder.Pid);
    holder.Service = ServiceOfCgroup(readFile(fs::path("/proc") / std::to_string(holder.Pid) / "cgroup"));
  }
  return holder;
}

std::string Describe(uint16_t port, const PortHolder& holder) {
  std::string line = "port " + std::to_string(port) + " is held by ";
  if (holder.Pid >= 0) {
    line += "PID " + std::to_string(holder.Pid) + " (" + holder.Command + ")";
    if (!holder.Service.empty()) line += "; stop it with `systemctl stop " + holder.Service + "`";
    return line;
  }
  line += "a process this user cannot look into";
  // Every user may read a process's control group and command line, though
  // not its descriptors: a running koch service is the likely holder.
  for (const pid_t pid : processes()) {
    if (ServiceOfCgroup(readFile(fs::path("/proc") / std::to_string(pid) / "cgroup")) == kOurService) {
      line += "; " + std::string(kOurService) + " runs as PID " + std::to_string(pid) + " (" + commandOf(pid) +
              "): `systemctl stop " + std::string(kOurService) + "`";
      break;
    }
  }
  return line;
}

}  // namespace testing_network
