#include "http/serving/event_loop.h"

#include <boost/asio/post.hpp>

namespace http {

// A concurrency hint above one: the io_context then wakes a second thread
// when there is work for it (with a hint of one it assumes a single thread
// and would leave an added one asleep).
EventLoop::EventLoop() : io_(2) {}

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
