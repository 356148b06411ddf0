/*
 * Counts CPUs from the affinity mask, and sets malloc tunables and the open-file limit for the
 * whole process.
 */
#include "process/process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace process {

unsigned CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached if the mask can't be read; hardware_concurrency may return 0, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

void ApplyProcessOptions(const ProcessOptions& options) {
  if (options.AllocatorArenas > 0) mallopt(M_ARENA_MAX, options.AllocatorArenas);
  if (options.MapThreshold > 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(options.MapThreshold));
  // Setting either threshold stops glibc adjusting both by itself.
  if (options.TrimThreshold > 0) mallopt(M_TRIM_THRESHOLD, static_cast<int>(options.TrimThreshold));
  rlimit r{};
  if (options.RaiseOpenFileLimit && getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // Going up to the hard limit needs no privilege.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace process
