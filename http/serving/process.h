#ifndef HTTP_SERVING_PROCESS_H_
#define HTTP_SERVING_PROCESS_H_

namespace http {

// The process-wide settings that serving relies on, made in one place:
// call once at the start of main, before any thread is started. Each is
// explained where it is made (process.cc):
//   - the allocator's arenas, one per event loop;
//   - the open-file soft limit, raised to the hard one;
//   - the throw hook that gives handler faults their stack trace.
void SetUpProcess();

// The number of CPUs this process may run on (sched_getaffinity): the
// event loops, and the handler pool's computing threads.
unsigned CpuCount();

}  // namespace http

#endif  // HTTP_SERVING_PROCESS_H_
