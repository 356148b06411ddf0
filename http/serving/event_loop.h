#ifndef HTTP_SERVING_EVENT_LOOP_H_
#define HTTP_SERVING_EVENT_LOOP_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>

namespace http {

// One event loop: an io_context, with the listener and the connections
// accepted on it. One thread runs it; while every thread running it is held
// up inside request work (a handler that blocks or computes for long), the
// LoopThreads watch adds a thread, so that the loop's other connections go
// on. Once the held-up thread is free again, one thread leaves.
class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return io_; }

  // Marks request work (parsing, handler, completion) on this loop for as
  // long as it lives. Costs two atomic increments and one decrement.
  class Busy {
   public:
    explicit Busy(EventLoop& loop) : loop_(loop) {
      loop_.entries_.fetch_add(1, std::memory_order_relaxed);
      loop_.busy_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Busy() { loop_.busy_.fetch_sub(1, std::memory_order_relaxed); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    EventLoop& loop_;
  };

  // Runs the loop on the calling thread until it stops, or until the loop
  // has a thread to spare (this one leaves). REQUIRES: AddRunner() was
  // counted for this thread.
  void Run();
  // Counts one more thread about to Run() this loop.
  void AddRunner() { runners_.fetch_add(1, std::memory_order_acq_rel); }
  // Takes back an AddRunner() whose thread never came.
  void RemoveRunner() { runners_.fetch_sub(1, std::memory_order_acq_rel); }

  // For the watch, from a thread of its own: while more than one thread
  // runs this loop, wakes one that sleeps, if any, so that work queued by
  // a thread that is now held up gets done. Does nothing with one thread.
  void Nudge();

  // For the watch: whether every thread running this loop is inside request
  // work, and how many pieces of request work have begun so far.
  bool AllRunnersBusy() const;
  uint64_t Entries() const { return entries_.load(std::memory_order_relaxed); }

 private:
  boost::asio::io_context io_;
  // Written by the loop's threads at every request, read by the watch.
  alignas(64) std::atomic<uint64_t> entries_{0};
  std::atomic<int> busy_{0};
  std::atomic<int> runners_{0};
};

}  // namespace http

#endif  // HTTP_SERVING_EVENT_LOOP_H_
