#ifndef HTTP_SERVING_EVENT_LOOP_H_
#define HTTP_SERVING_EVENT_LOOP_H_

#include <boost/asio/io_context.hpp>
#include <thread>

#include "http/session/session.h"

namespace http {

// One event loop: an io_context and the one thread that runs it for the
// loop's whole life, with the listener and the connections accepted on it.
// Nothing that may block or run long runs on a loop (such routes run on the
// handler pool), so one thread is all a loop needs.
class EventLoop {
 public:
  EventLoop();
  // Stops the loop and waits for its thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return io_; }
  // The spare buffers of the sessions on this loop, for its thread alone.
  Session::SpareBuffers& Spare() { return spare_; }

  // Starts the loop's thread; false, logged, when it cannot start.
  bool Start();
  // Stops the loop: its thread ends soon after. Any thread may call it.
  void Stop() { io_.stop(); }
  // Waits until the loop's thread has ended (stopped, or out of work).
  void Join();

 private:
  // Before io_, so that it outlives the connections io_ may still hold.
  Session::SpareBuffers spare_;
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace http

#endif  // HTTP_SERVING_EVENT_LOOP_H_
