#ifndef HTTP_SERVING_EVENT_LOOP_H_
#define HTTP_SERVING_EVENT_LOOP_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "http/session/session.h"

namespace http {

// One event loop: an io_context and the one thread that runs it for the
// loop's whole life, with the listener and the connections accepted on it.
// Nothing that may block or run long runs on a loop (such routes run on the
// handler pool), so one thread is all a loop needs.
//
// Only the loop's thread touches its io_context once the thread has
// started: the io_context takes no lock at all. Work other threads hand to
// the loop (a handler's end on the pool, a budget's grant) comes through
// its inbox, a queue under a lock of its own that the loop takes when an
// eventfd says there is something in it; so does Stop.
class EventLoop {
 public:
  // Throws std::system_error when the loop's eventfd cannot be made.
  EventLoop();
  // Stops the loop and waits for its thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // For the loop's own thread, and for any thread before the loop's thread
  // starts or after it has ended.
  boost::asio::io_context& Context() { return io_; }
  // The spare buffers of the sessions on this loop, for its thread alone.
  Session::SpareBuffers& Spare() { return spare_; }

  // Runs work on the loop's thread, soon after; any thread may call it.
  // Work still queued when the loop ends is destroyed without running.
  void Post(std::function<void()> work);

  // Starts the loop's thread; false, logged, when it cannot start.
  bool Start();
  // Stops the loop: its thread ends soon after. Any thread may call it.
  void Stop();
  // Waits until the loop's thread has ended (stopped).
  void Join();

 private:
  // Tells the loop to look at its inbox.
  void signal();
  // On the loop: waits for the inbox's signal, then runs what it holds.
  void awaitInbox();
  void takeInbox();

  // Before io_, so that it outlives the connections io_ may still hold.
  Session::SpareBuffers spare_;
  boost::asio::io_context io_;
  // The inbox's signal, registered with io_'s reactor.
  boost::asio::posix::stream_descriptor signal_;
  std::atomic<bool> stopping_{false};
  std::mutex inbox_mutex_;
  std::vector<std::function<void()>> inbox_;  // under inbox_mutex_
  std::thread thread_;
};

}  // namespace http

#endif  // HTTP_SERVING_EVENT_LOOP_H_
