/*
 * Checks the cgroup limit lookup in two ways: against a made-up cgroup tree in the temporary
 * directory with a fixed physical size, and against the machine the test runs on. In the first,
 * each case writes its limit files, passes the tree as the root with the matching
 * /proc/self/cgroup text, and compares the result.
 */
#include "memory/limit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace memory {
namespace {

namespace fs = std::filesystem;
class CgroupTree {
 public:
  // The process id keeps test programs running side by side out of each other's trees.
  CgroupTree() : root_(fs::temp_directory_path() / ("limit_test_" + std::to_string(::getpid()))) {}
  ~CgroupTree() { fs::remove_all(root_); }
  void Put(const std::string& file, const std::string& text) {
    fs::create_directories((root_ / file).parent_path());
    std::ofstream(root_ / file) << text;
  }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(ProcessMemoryLimitTest, TakesTheSmallestLimitOnTheWayUp) {
  // 24 GiB lies above the limits the table expects to win and below v1's 9223372036854771712, so
  // the minimum drops the latter.
  constexpr size_t kPhysical = size_t{24} << 30;
  static const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Files;
    std::string ProcCgroup;
    size_t Want;
  } kCases[] = {
      {"no group files", {}, "0::/a\n", kPhysical},
      {"v2, no limit", {{"a/memory.max", "max\n"}}, "0::/a\n", kPhysical},
      {"v2 limit", {{"a/memory.max", "1073741824\n"}}, "0::/a\n", size_t{1} << 30},
      {"v2, the parent's limit", {{"a/b/memory.max", "max\n"}, {"a/memory.max", "4096\n"}},
       "0::/a/b\n", 4096},
      {"v2, namespaced at the root", {{"memory.max", "8192\n"}}, "0::/a/b\n", 8192},
      {"v1 limit", {{"memory/x/memory.limit_in_bytes", "65536\n"}},
       "5:cpu,cpuacct:/x\n4:memory:/x\n0::/\n", 65536},
      {"v1, no limit", {{"memory/x/memory.limit_in_bytes", "9223372036854771712\n"}},
       "4:memory:/x\n", kPhysical},
      {"other controllers only", {{"cpu/x/memory.limit_in_bytes", "1\n"}}, "3:cpu:/x\n", kPhysical},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    CgroupTree t;
    for (const auto& [file, text] : c.Files) t.Put(file, text);
    EXPECT_EQ(MemoryLimitFrom(c.ProcCgroup, t.Root(), kPhysical), c.Want);
  }
}

TEST(ProcessMemoryLimitTest, IsAtMostThePhysicalMemory) {
  // The host's own limit is not known here, so only the bounds are checked.
  const size_t limit = ProcessMemoryLimit();
  EXPECT_GT(limit, size_t{0});
  EXPECT_LE(limit, static_cast<size_t>(::sysconf(_SC_PHYS_PAGES)) *
                       static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace memory
