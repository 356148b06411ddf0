#include "http/serving/event_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "http/diag/log.h"

namespace http {
namespace {

int makeEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "http: eventfd for a loop");
  return fd;
}

}  // namespace

// One thread runs the loop, and only that thread touches its io_context
// once it runs (UNSAFE: neither the scheduler nor the reactor locks): work
// that thread queues for itself stays in its own queue, and neither more
// work nor a post wakes another thread or interrupts the wait for events.
// Work from other threads comes through the inbox. Dropping the reactor's
// lock for each socket (UNSAFE_IO) gave 303,500 req/s against 269,800
// with a plain hint of one (1.125), 15 CPUs, medians of five alternating
// rounds of `wrk -t4 -c256 -d4s http://localhost:3000/pippo` on each build.
// Dropping the scheduler's lock as well took what a keep-alive /pippo
// request costs outside its reading, routing, handling and completion (the
// reads, writes, waits and the loop: the "rest" row of
// bench/instr_bench.sh) from 1,285 instructions to 1,168 under callgrind.
EventLoop::EventLoop() : io_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE), signal_(io_, makeEventFd()) { awaitInbox(); }

EventLoop::~EventLoop() {
  Stop();
  Join();
}

void EventLoop::Post(std::function<void()> work) {
  bool first = false;
  {
    std::lock_guard lock(inbox_mutex_);
    first = inbox_.empty();
    inbox_.push_back(std::move(work));
  }
  // Work behind other work is taken with it: the signal for the first is
  // still to be taken, or is being taken before the inbox is.
  if (first) signal();
}

void EventLoop::Stop() {
  stopping_.store(true, std::memory_order_release);
  signal();
}

void EventLoop::signal() {
  const uint64_t one = 1;
  // Fails only when the count would overflow, when the loop has a signal
  // to take already.
  while (::write(signal_.native_handle(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::awaitInbox() {
  // Asio's wait re-arms the registration, so that a signal given while no
  // wait was queued is seen too.
  signal_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (!ec) takeInbox();
  });
}

void EventLoop::takeInbox() {
  // The signal is taken before the inbox, so that work queued after the
  // inbox was taken brings a signal of its own.
  uint64_t count = 0;
  while (::read(signal_.native_handle(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  if (stopping_.load(std::memory_order_acquire)) {
    io_.stop();
    return;
  }
  awaitInbox();
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(inbox_mutex_);
    taken.swap(inbox_);
  }
  for (auto& work : taken) work();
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
