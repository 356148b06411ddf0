#ifndef HTTP_SERVING_GATE_TEST_H_
#define HTTP_SERVING_GATE_TEST_H_

// For the tests of work that runs on other threads: a gate that the work
// waits at until the test opens it.

#include <condition_variable>
#include <mutex>

namespace http {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Waits until the gate is open.
  void Pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace http

#endif  // HTTP_SERVING_GATE_TEST_H_
