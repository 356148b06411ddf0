#include "http/serving/process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "http/diag/throw_trace.h"

namespace http {

unsigned CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ProcessOptions ServingOptions() {
  return ProcessOptions{
      // At most one allocator arena per event loop, for all threads: the
      // handler pool's threads come and go, and an arena of their own each
      // would keep what they freed for good.
      .AllocatorArenas = static_cast<int>(CpuCount()),
      // One descriptor per connection, and no cap on connections: the soft
      // limit (often 1,024) goes up to what the hard one allows.
      .RaiseOpenFileLimit = true,
      // A handler that throws is logged with the stack where it threw.
      .TraceThrows = true,
  };
}

void ApplyProcessOptions(const ProcessOptions& options) {
  if (options.AllocatorArenas > 0) mallopt(M_ARENA_MAX, options.AllocatorArenas);
  if (options.MapThreshold > 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(options.MapThreshold));
  if (options.TrimThreshold > 0) mallopt(M_TRIM_THRESHOLD, static_cast<int>(options.TrimThreshold));
  rlimit r{};
  if (options.RaiseOpenFileLimit && getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  if (options.TraceThrows) InstallThrowTrace();
}

}  // namespace http
