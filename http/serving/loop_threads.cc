#include "http/serving/loop_threads.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "http/diag/log.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// How often the watch looks while some loop is busy, and at most how long
// it sleeps while none is.
constexpr auto kBusyTick = 1ms;
constexpr auto kIdleTick = 16ms;
// A thread that no loop needs ends after this.
constexpr auto kSpareLife = 30s;
// Once no request work has begun for this long after a spell of it, the
// allocator is asked to give its free memory back: the threads of a busy
// spell each leave freed memory in an arena of their own.
constexpr auto kQuietBeforeTrim = 250ms;

}  // namespace

// Everything the threads use; each thread holds it until it has ended.
struct LoopThreads::Shared {
  std::vector<EventLoop*> loops;
  std::mutex mutex;
  std::condition_variable wake;   // work for a waiting thread, or the end
  std::condition_variable ended;  // a thread has ended
  std::vector<bool> started;      // loops that got their first thread
  std::deque<EventLoop*> work;    // loops given a further thread
  int waiting = 0;                // threads waiting for work
  int threads = 0;                // threads alive, the watch included
  int runners = 0;                // of those, the ones that run loops
  bool stopping = false;

  // REQUIRES: mutex held. Starts a thread that runs first (if any) and then
  // whatever loop it is given; false, logged, when none can start.
  static bool start(const std::shared_ptr<Shared>& self, EventLoop* first) {
    try {
      std::thread([self, first] { self->runner(first); }).detach();
    } catch (const std::system_error& e) {
      LogLine(std::string("http: cannot start a loop thread: ") + e.what());
      return false;
    }
    ++self->threads;
    ++self->runners;
    return true;
  }

  // Runs first (if any), then whatever loop it is given, until it has
  // waited kSpareLife for work or everything stops.
  void runner(EventLoop* first) {
    pthread_setname_np(pthread_self(), "http-loop");
    if (first != nullptr) first->Run();
    std::unique_lock lock(mutex);
    for (;;) {
      ++waiting;
      wake.wait_for(lock, kSpareLife, [this] { return stopping || !work.empty(); });
      --waiting;
      if (stopping || work.empty()) break;
      EventLoop* loop = work.front();
      work.pop_front();
      lock.unlock();
      loop->Run();
      lock.lock();
    }
    --threads;
    --runners;
    ended.notify_all();
  }

  // Hands loop one more thread: a waiting one, or a new one while there
  // are fewer than the cap.
  void give(EventLoop* loop, const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (static_cast<size_t>(waiting) > work.size()) {
      loop->AddRunner();
      work.push_back(loop);
      wake.notify_one();
      return;
    }
    if (static_cast<size_t>(runners) >= kMaxThreadsPerLoop * loops.size()) return;
    loop->AddRunner();
    work.push_back(loop);
    if (!start(self, nullptr)) {
      work.pop_back();
      loop->RemoveRunner();
    }
  }

  void watch(const std::shared_ptr<Shared>& self) {
    pthread_setname_np(pthread_self(), "http-loop-watch");
    std::vector<uint64_t> seen(loops.size(), 0);
    std::vector<bool> held(loops.size(), false);
    auto tick = kBusyTick;
    auto last_work = std::chrono::steady_clock::now();
    bool trimmed = true;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, tick, [this] { return stopping; })) {
      lock.unlock();
      bool any_busy = false;
      for (size_t i = 0; i < loops.size(); ++i) {
        EventLoop* loop = loops[i];
        loop->Nudge();
        const bool all_busy = loop->AllRunnersBusy();
        const uint64_t entries = loop->Entries();
        any_busy = any_busy || all_busy || entries != seen[i];
        // Held up since the last look: all its threads busy then and now,
        // and no request work begun in between.
        if (all_busy && held[i] && entries == seen[i]) {
          give(loop, self);
          held[i] = false;
        } else {
          held[i] = all_busy;
        }
        seen[i] = entries;
      }
      tick = any_busy ? kBusyTick : std::min<std::chrono::milliseconds>(tick * 2, kIdleTick);
      const auto now = std::chrono::steady_clock::now();
      if (any_busy) {
        last_work = now;
        trimmed = false;
      } else if (!trimmed && now - last_work >= kQuietBeforeTrim) {
        malloc_trim(0);
        trimmed = true;
      }
      lock.lock();
    }
    --threads;
    ended.notify_all();
  }
};

LoopThreads::LoopThreads(const std::vector<std::unique_ptr<EventLoop>>& loops)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  for (const auto& loop : loops) s.loops.push_back(loop.get());
  std::lock_guard lock(s.mutex);
  for (EventLoop* loop : s.loops) {
    loop->AddRunner();
    const bool ok = Shared::start(shared_, loop);
    if (!ok) loop->RemoveRunner();
    s.started.push_back(ok);
  }
  try {
    std::thread([self = shared_] { self->watch(self); }).detach();
    ++s.threads;
  } catch (const std::system_error& e) {
    LogLine(std::string("http: cannot start the loop watch: ") + e.what() +
            "; a held-up loop gets no further thread");
  }
}

bool LoopThreads::Started(size_t i) const {
  std::lock_guard lock(shared_->mutex);
  return i < shared_->started.size() && shared_->started[i];
}

LoopThreads::~LoopThreads() {
  Stop();
  Wait();
}

void LoopThreads::Stop() {
  for (EventLoop* loop : shared_->loops) loop->Context().stop();
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void LoopThreads::Wait() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [this] { return shared_->stopping && shared_->threads == 0; });
}

}  // namespace http
