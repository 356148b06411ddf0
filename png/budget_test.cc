/*
 * Checks the shared decoding budget and the process's memory limit. The budget tests use a
 * MemoryBudget of 100 bytes, first from a single thread through grants, refusals and returns, then
 * with a second thread held up in Reserve until the first one releases. The limit tests run
 * MemoryLimitFrom on cgroup files written to a temporary directory, then ProcessMemoryLimit on the
 * real machine.
 */
#include "png/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace png {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = MemoryBudget::Outcome;

// Reserve takes a point in time, not a duration, so each call works out its own. With 0ms there is
// no time to wait, so a grant means the bytes were free already.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(MemoryBudgetTest, GrantsWhatFitsAndRefusesWhatNeverCan) {
  MemoryBudget b(100);
  EXPECT_EQ(b.Reserve(101, in(10s)), Outcome::kNeverFits);  // at once, not after 10 s
  EXPECT_EQ(b.Reserve(60, in(0ms)), Outcome::kGranted);
  EXPECT_EQ(b.Reserve(40, in(0ms)), Outcome::kGranted);
  EXPECT_EQ(b.InUse(), 100u);
  EXPECT_EQ(b.Reserve(1, in(20ms)), Outcome::kTimedOut);
  b.Release(40);
  EXPECT_EQ(b.Reserve(40, in(0ms)), Outcome::kGranted);
  // Returns the 60 and the second 40 in one call: Release counts bytes, not single reservations.
  b.Release(100);
  EXPECT_EQ(b.InUse(), 0u);
}

// A reservation that fits alone waits for the others to give back enough,
// and never takes the budget past its capacity meanwhile.
TEST(MemoryBudgetTest, WaitersGetTheMemoryOnceItIsGivenBack) {
  MemoryBudget b(100);
  ASSERT_EQ(b.Reserve(70, in(0ms)), Outcome::kGranted);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    EXPECT_EQ(b.Reserve(50, in(10s)), Outcome::kGranted);
    granted = true;
  });
  // Gives the waiter time to reach Reserve, where its 50 bytes do not fit beside the 70 held: only
  // 30 are free.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted);
  EXPECT_EQ(b.InUse(), 70u);
  b.Release(70);
  // Joining first makes sure the waiter has stored granted before it is read.
  waiter.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(b.InUse(), 50u);
}

class CgroupTree {
 public:
  CgroupTree() : root_(fs::temp_directory_path() / ("budget_test_" + std::to_string(::getpid()))) {}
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
    // The cases share one path, so each tree must be gone before the next: the 4096 left in
    // a/memory.max would beat the 8192 of the case after it.
    CgroupTree t;
    for (const auto& [file, text] : c.Files) t.Put(file, text);
    EXPECT_EQ(MemoryLimitFrom(c.ProcCgroup, t.Root(), kPhysical), c.Want);
  }
}

TEST(ProcessMemoryLimitTest, IsAtMostThePhysicalMemory) {
  const size_t limit = ProcessMemoryLimit();
  EXPECT_GT(limit, size_t{0});
  EXPECT_LE(limit, static_cast<size_t>(::sysconf(_SC_PHYS_PAGES)) *
                       static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace png
