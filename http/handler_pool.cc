#include "http/handler_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;

// An idle thread ends after this.
constexpr auto kIdleLife = 30s;
// The niceness of the pool's threads.
constexpr int kNice = 10;

}  // namespace

// Everything the threads use; each thread holds it until it has ended.
struct HandlerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;   // work for an idle thread, or the end
  std::condition_variable ended;  // a thread has ended
  std::deque<std::function<void()>> work;
  int idle = 0;
  int threads = 0;
  bool stopping = false;

  void thread() {
    // Long work gives way to the event loops (and to everything else on
    // the machine) whenever the CPUs are short.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait_for(lock, kIdleLife, [this] { return stopping || !work.empty(); });
      --idle;
      if (work.empty()) break;  // idle too long, or stopping
      std::function<void()> next = std::move(work.front());
      work.pop_front();
      lock.unlock();
      next();
      next = nullptr;
      lock.lock();
    }
    --threads;
    ended.notify_all();
  }
};

HandlerPool::HandlerPool() : shared_(std::make_shared<Shared>()) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->ended.wait(lock, [this] { return shared_->threads == 0; });
}

void HandlerPool::Run(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  if (static_cast<size_t>(shared_->idle) >= shared_->work.size()) {
    shared_->wake.notify_one();
  } else {
    ++shared_->threads;
    std::thread([s = shared_] { s->thread(); }).detach();
  }
}

}  // namespace http
