#include "memory/limit.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace memory {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A limit file holds a byte count, or "max" (v2) for none. v1 writes no
// limit as a huge count, which the minimum with physical memory absorbs.
std::optional<size_t> readLimit(const std::string& path) {
  const std::string text = readFile(path);
  size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// The group's path and each of its ancestors', up to the root: "/a/b",
// "/a", "".
std::vector<std::string> selfAndAncestors(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    out.push_back(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.empty()) break;
    path.resize(slash);
  }
  return out;
}

}  // namespace

// /proc/self/cgroup has lines "id:controllers:path": "0::/path" for v2,
// "4:memory:/path" for v1's memory controller. Inside a container the
// file system shows the group at its path or, namespaced, at its root;
// both places are read and the smallest limit found counts.
size_t MemoryLimitFrom(const std::string& proc_cgroup, const std::string& root,
                       size_t physical) {
  size_t limit = physical;
  auto consider = [&](const std::string& file) {
    if (const std::optional<size_t> v = readLimit(file)) limit = std::min(limit, *v);
  };
  std::istringstream lines(proc_cgroup);
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    std::string dir;
    std::string file;
    if (controllers.empty()) {
      dir = root;
      file = "memory.max";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      dir = root + "/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    for (const std::string& p : selfAndAncestors(path)) consider(dir + p + "/" + file);
  }
  return limit;
}

size_t ProcessMemoryLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t physical =
      pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : SIZE_MAX;
  return MemoryLimitFrom(readFile("/proc/self/cgroup"), "/sys/fs/cgroup", physical);
}

}  // namespace memory
