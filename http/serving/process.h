#ifndef HTTP_SERVING_PROCESS_H_
#define HTTP_SERVING_PROCESS_H_

#include <cstddef>

namespace http {

// The process-wide settings: one value, made by main, applied once at its
// start, before any thread is started. ServingOptions() gives what serving
// itself relies on, each with its reason (process.cc); a program adds its
// own, with theirs, where it makes the value. A field left at its zero
// leaves the process as it was.
struct ProcessOptions {
  // Allocator arenas at most, for all threads (M_ARENA_MAX).
  int AllocatorArenas = 0;
  // The open-file soft limit goes up to the hard one.
  bool RaiseOpenFileLimit = false;
  // Blocks of this many bytes and more are mapped of their own and
  // unmapped when freed (M_MMAP_THRESHOLD); 0 leaves glibc's own, which
  // follows the blocks freed.
  size_t MapThreshold = 0;
  // Free memory at the top of an arena goes back to the system once it
  // passes this (M_TRIM_THRESHOLD).
  size_t TrimThreshold = 0;
  // Handler faults are logged with the stack where they were thrown. Takes
  // effect where the throw hook (the library http_throw_hook) is linked.
  bool TraceThrows = false;
};

// What serving relies on: an arena per event loop, the open-file limit
// raised, throws traced.
ProcessOptions ServingOptions();

// Applies options. Once, before any thread starts.
void ApplyProcessOptions(const ProcessOptions& options);

// The number of CPUs this process may run on (sched_getaffinity): the
// event loops, and the handler pool's computing threads.
unsigned CpuCount();

}  // namespace http

#endif  // HTTP_SERVING_PROCESS_H_
