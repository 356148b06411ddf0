#ifndef PNG_BUDGET_H_
#define PNG_BUDGET_H_

// The memory that the pictures being decoded at once may hold together.
// Each decoding reserves what it will need before it allocates it, and
// gives it back when it is done with the picture. A reservation larger
// than the whole budget never succeeds; one that fits waits, up to a
// deadline, while the others hold too much of it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace png {

class MemoryBudget {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  enum class Outcome { kGranted, kNeverFits, kTimedOut };

  explicit MemoryBudget(size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes. kNeverFits at once when n is above the capacity;
  // kTimedOut when they are not free by the deadline.
  [[nodiscard]] Outcome Reserve(size_t n, Deadline deadline);
  // Gives back n bytes that Reserve granted.
  void Release(size_t n);

  size_t Capacity() const { return capacity_; }
  size_t InUse() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
};

// The bytes of memory this process may use: the smaller of the physical
// memory and the memory limit of its control group and the groups above
// it (cgroup v2 memory.max or v1 memory.limit_in_bytes), where one is set.
size_t ProcessMemoryLimit();

// The same from the text of /proc/self/cgroup, the root of the cgroup
// file systems and the physical memory: the reading ProcessMemoryLimit does.
size_t MemoryLimitFrom(const std::string& proc_cgroup, const std::string& cgroup_root,
                       size_t physical);

}  // namespace png

#endif  // PNG_BUDGET_H_
