#include "http/serving/event_loop.h"

#include <boost/asio/post.hpp>

namespace http {

// A concurrency hint of one: one thread runs the loop nearly always, so work
// that thread queues for itself stays in its own queue, and neither more
// work nor a post wakes another thread or interrupts the wait for events (a
// system call each). A thread added while one is held up may then sleep
// while work waits: the watch wakes it (Nudge).
EventLoop::EventLoop() : io_(1) {}

void EventLoop::Nudge() {
  if (runners_.load(std::memory_order_acquire) > 1) boost::asio::post(io_, [] {});
}

void EventLoop::Run() {
  while (!io_.stopped()) {
    io_.run_one();
    int runners = runners_.load(std::memory_order_acquire);
    while (runners - busy_.load(std::memory_order_acquire) > 1) {
      if (runners_.compare_exchange_weak(runners, runners - 1, std::memory_order_acq_rel)) {
        // Completions this thread queued last are woken for the threads that
        // stay.
        boost::asio::post(io_, [] {});
        return;
      }
    }
  }
}

bool EventLoop::AllRunnersBusy() const {
  const int busy = busy_.load(std::memory_order_acquire);
  return busy > 0 && busy >= runners_.load(std::memory_order_acquire);
}

}  // namespace http
