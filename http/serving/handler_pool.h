#ifndef HTTP_SERVING_HANDLER_POOL_H_
#define HTTP_SERVING_HANDLER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace http {

// Threads for the handlers of routes that run long, off the event loops.
// As many pieces of work run at once as there are CPUs, plus one for every
// thread of the pool inside a Blocking scope: more computing threads than
// CPUs would finish nothing sooner and would only crowd the CPUs, while one
// that has said it may block must not hold up the rest. Work waits its turn
// in order. Threads run at a lower priority than the event loops; a thread
// idle for a while ends. The pool runs at most twice the CPUs plus 4
// threads, whatever blocks: work beyond them waits.
class HandlerPool {
 public:
  explicit HandlerPool(size_t cpus);
  // Waits for all work given to end.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues work. False when the pool has no thread and can start none
  // (logged): the work is not taken, and the caller had better run it.
  [[nodiscard]] bool Run(std::function<void()> work);

  // How many pieces of work have begun so far, and whether none runs or
  // waits now; and, as they stand, the pieces holding a CPU, those inside a
  // Blocking scope or waiting for a CPU after one, those not yet begun, and
  // the pool's threads.
  struct Activity {
    uint64_t Begun = 0;
    bool Idle = true;
    int Computing = 0;
    int Blocked = 0;
    size_t Queued = 0;
    int Threads = 0;
  };
  Activity Look() const;

 private:
  friend class Blocking;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace http

#endif  // HTTP_SERVING_HANDLER_POOL_H_
