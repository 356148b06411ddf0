#ifndef HTTP_SERVING_LOOP_THREADS_H_
#define HTTP_SERVING_LOOP_THREADS_H_

#include <memory>
#include <vector>

#include "http/serving/event_loop.h"

namespace http {

// The threads that run a set of event loops: one per loop to begin with,
// and a watch that, every millisecond or so, gives a further thread to a
// loop whose threads have all been held up inside request work since its
// last look. Threads a loop no longer needs wait a while to be given to
// another loop, then end. At most kMaxThreadsPerLoop threads per loop run
// loops in all, spares included, and one watch: a thread that cannot start
// is logged, and the loops go on with those they have.
class LoopThreads {
 public:
  static constexpr size_t kMaxThreadsPerLoop = 2;

  // Starts one thread per loop and the watch. The loops must outlive Wait();
  // the destructor stops and waits.
  explicit LoopThreads(const std::vector<std::unique_ptr<EventLoop>>& loops);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Whether loop i got its first thread.
  bool Started(size_t i) const;
  // Stops every loop; the threads then end. Any thread may call it.
  void Stop();
  // Blocks until Stop() was called and every thread has ended.
  void Wait();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace http

#endif  // HTTP_SERVING_LOOP_THREADS_H_
