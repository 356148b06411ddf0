#include "http/serving/event_loop.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "http/diag/log.h"

namespace http {

// One thread runs the loop (a concurrency hint of one): work that thread
// queues for itself stays in its own queue, and neither more work nor a
// post wakes another thread or interrupts the wait for events (a system
// call each). Work that other threads post (the handler pool's, a budget's
// grant) still takes the scheduler's lock; the reactor's lock for each
// socket, which only this thread ever touches, is dropped (UNSAFE_IO):
// 303,500 req/s against 269,800 with a plain hint of one, medians of five
// alternating rounds of wrk -t4 -c256 -d4s on /pippo, 15 CPUs (1.125).
EventLoop::EventLoop() : io_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}

EventLoop::~EventLoop() {
  Stop();
  Join();
}

bool EventLoop::Start() {
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-loop");
      io_.run();
    });
  } catch (const std::system_error& e) {
    LogLine(std::string("http: cannot start a loop thread: ") + e.what());
    return false;
  }
  return true;
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace http
