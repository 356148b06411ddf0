#include "http/serving/handler_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "http/diag/log.h"
#include "http/serving/blocking.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// An idle thread ends after this: a burst of blocked handlers (a picture
// file that will not open) leaves no threads behind for good.
constexpr auto kIdleLife = 30s;
// The niceness of the pool's threads: a handler that computes for long
// yields its CPU to the loops, which answer the quick requests.
constexpr int kNice = 10;

}  // namespace

// Everything the threads use; each thread holds it until it has ended.
struct HandlerPool::Shared {
  explicit Shared(size_t n) : cpus(static_cast<int>(n == 0 ? 1 : n)), max_threads(2 * cpus + 4) {}

  // The CPUs, for the work that computes; beyond them, threads for work
  // that blocks, as many again as the CPUs and 4 more: when twice the CPUs
  // plus 2 pieces of work wait at once on something that does not answer
  // (a file on a hung disk, a pipe without its writer), two threads are
  // still free for work that does not wait on it, on a machine of one CPU
  // as on many; the cap keeps the threads bounded whatever waits.
  const int cpus;
  const int max_threads;
  std::weak_ptr<Shared> self;
  std::mutex mutex;
  std::condition_variable wake;     // work may start, or the end
  std::condition_variable resumed;  // a CPU is free for a thread whose Blocking scope ended
  std::condition_variable ended;    // a thread has ended
  std::deque<std::function<void()>> work;
  // Each thread that runs work holds one of the cpus while it computes, and
  // gives it up inside a Blocking scope; after the scope it waits for one
  // again, before any work not yet begun.
  int computing = 0;    // threads holding a CPU
  int blocked = 0;      // threads inside a Blocking scope
  int resuming = 0;     // threads whose scope has ended, waiting for a CPU
  int idle = 0;         // threads waiting for work
  int starting = 0;     // threads started that have not yet looked for work
  int threads = 0;      // pool threads alive
  uint64_t begun = 0;   // pieces of work begun so far
  bool stopping = false;

  bool cpuFree() const { return computing < cpus; }
  bool mayStart() const { return !work.empty() && cpuFree() && resuming == 0; }

  // REQUIRES: mutex held. A CPU has come free: a thread whose scope has
  // ended takes it first, else work that waits.
  void cpuFreed() {
    if (resuming > 0) {
      resumed.notify_one();
    } else if (mayStart()) {
      dispatch();
    }
  }

  // REQUIRES: mutex held. Starts the work that may start, on idle threads,
  // threads about to look for work, or new ones up to the cap.
  void dispatch() {
    if (resuming > 0) return;
    const int can = std::min(cpus - computing, static_cast<int>(work.size()));
    const int woken = std::min(can, idle);
    for (int i = 0; i < woken; ++i) wake.notify_one();
    for (int i = woken + starting; i < can && threads < max_threads; ++i) {
      try {
        std::thread([s = self.lock()] { s->thread(); }).detach();
      } catch (const std::system_error& e) {
        LogLine(std::string("http: cannot start a handler thread: ") + e.what());
        break;
      }
      ++threads;
      ++starting;
    }
  }

  void blockingBegins() {
    std::lock_guard lock(mutex);
    --computing;
    ++blocked;
    cpuFreed();
  }
  void blockingEnds() {
    std::unique_lock lock(mutex);
    --blocked;
    if (!cpuFree() || resuming > 0) {
      ++resuming;
      resumed.wait(lock, [this] { return cpuFree(); });
      --resuming;
    }
    ++computing;
    // A CPU may be free still: for another thread whose scope has ended,
    // else for work that waited while this thread did.
    if (cpuFree()) cpuFreed();
  }

  // REQUIRES: mutex held by lock. Waits until work may start, the pool
  // stops, or d has passed; true unless d passed.
  bool waitForWork(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
    ++idle;
    const bool woken = wake.wait_for(lock, d, [this] { return stopping || mayStart(); });
    --idle;
    return woken;
  }

  void thread();

  // The pool whose work the calling thread runs, and how deep its Blocking
  // scopes are nested.
  static thread_local Shared* current;
  static thread_local int blocking_depth;
};

thread_local HandlerPool::Shared* HandlerPool::Shared::current = nullptr;
thread_local int HandlerPool::Shared::blocking_depth = 0;

void HandlerPool::Shared::thread() {
  pthread_setname_np(pthread_self(), "http-handler");
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
  current = this;
  std::unique_lock lock(mutex);
  --starting;
  for (;;) {
    bool timed_out = false;
    while (!stopping && !mayStart() && !timed_out) timed_out = !waitForWork(lock, kIdleLife);
    if (!mayStart()) break;  // idle too long, or stopping
    std::function<void()> next = std::move(work.front());
    work.pop_front();
    ++computing;
    ++begun;
    lock.unlock();
    next();
    next = nullptr;
    lock.lock();
    --computing;
    if (resuming > 0) resumed.notify_one();
  }
  --threads;
  ended.notify_all();
}

HandlerPool::HandlerPool(size_t cpus) : shared_(std::make_shared<Shared>(cpus)) { shared_->self = shared_; }

HandlerPool::~HandlerPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->ended.wait(lock, [this] { return shared_->threads == 0; });
}

HandlerPool::Activity HandlerPool::Look() const {
  std::lock_guard lock(shared_->mutex);
  const Shared& s = *shared_;
  return Activity{.Begun = s.begun,
                  .Idle = s.work.empty() && s.computing == 0 && s.blocked == 0 && s.resuming == 0,
                  .Computing = s.computing,
                  .Blocked = s.blocked + s.resuming,
                  .Queued = s.work.size(),
                  .Threads = s.threads};
}

bool HandlerPool::Run(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  shared_->dispatch();
  if (shared_->threads == 0) {
    shared_->work.pop_back();
    return false;
  }
  return true;
}

Blocking::Blocking() {
  using Pool = HandlerPool::Shared;
  if (Pool::current != nullptr && Pool::blocking_depth++ == 0) Pool::current->blockingBegins();
}

Blocking::~Blocking() {
  using Pool = HandlerPool::Shared;
  if (Pool::current != nullptr && --Pool::blocking_depth == 0) Pool::current->blockingEnds();
}

}  // namespace http
