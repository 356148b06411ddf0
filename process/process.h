#ifndef PROCESS_PROCESS_H_
#define PROCESS_PROCESS_H_

#include <cstddef>

namespace process {

// The process-wide settings: one value, made by main, applied once at its
// start, before any thread is started. A library that relies on some gives
// its share, each with its reason (http::ServingOptions); a program adds its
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
};

// Applies options. Once, before any thread starts.
void ApplyProcessOptions(const ProcessOptions& options);

// The number of CPUs this process may run on (sched_getaffinity), at
// least 1.
unsigned CpuCount();

}  // namespace process

#endif  // PROCESS_PROCESS_H_
