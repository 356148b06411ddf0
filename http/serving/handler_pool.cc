#include "http/serving/handler_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/diag/log.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An idle thread ends after this.
constexpr auto kIdleLife = 30s;
// The niceness of the pool's threads.
constexpr int kNice = 10;
// While work waits, the watch looks this often at the threads running.
constexpr auto kTick = 2ms;
// A thread whose work has run this long and used less than a quarter of a
// CPU since the last look may be blocked; its state says whether it is.
constexpr auto kBlockedAfter = 2ms;

int64_t cpuNanos(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Whether thread tid of this process sleeps or waits on I/O (rather than
// runs or waits for a CPU), from /proc/self/task/TID/stat.
bool sleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // "pid (comm) S ...": the state follows the last ')'.
  const char* close = nullptr;
  for (const char* p = buf; *p != '\0'; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close[1] != ' ') return false;
  const char state = close[2];
  return state == 'S' || state == 'D';
}

}  // namespace

// Everything the threads use; each thread holds it until it has ended.
struct HandlerPool::Shared {
  struct Worker {
    pid_t tid = 0;
    clockid_t clock{};
    bool working = false;
    Clock::time_point since;  // when its work began
    int64_t cpu_seen = 0;     // its CPU time at the last look
    bool idle_then = false;   // it looked blocked at the last look too
    bool blocked = false;
  };

  explicit Shared(size_t n) : cpus(static_cast<int>(n == 0 ? 1 : n)), max_threads(2 * cpus + 4) {}

  const int cpus;
  const int max_threads;
  std::weak_ptr<Shared> self;
  std::mutex mutex;
  std::condition_variable wake;        // work may start, or the end
  std::condition_variable watch_wake;  // work waits, or the end
  std::condition_variable ended;       // a thread has ended
  std::deque<std::function<void()>> work;
  std::list<std::shared_ptr<Worker>> workers;  // one per pool thread
  int idle = 0;               // threads waiting for work
  int threads = 0;            // pool threads alive
  int running = 0;            // work under way
  int blocked = 0;            // of that, blocked at the last look
  bool watching = false;      // the watch thread is alive
  bool stopping = false;

  bool mayStart() const { return !work.empty() && running < cpus + blocked; }

  // REQUIRES: mutex held. Starts the work that may start, on idle threads
  // or new ones up to the cap; while work still waits, the watch looks for
  // blocked ones.
  void dispatch() {
    const int can = std::min(cpus + blocked - running, static_cast<int>(work.size()));
    const int woken = std::min(can, idle);
    for (int i = 0; i < woken; ++i) wake.notify_one();
    for (int i = woken; i < can && threads < max_threads; ++i) {
      try {
        std::thread([s = self.lock()] { s->thread(); }).detach();
      } catch (const std::system_error& e) {
        LogLine(std::string("http: cannot start a handler thread: ") + e.what());
        break;
      }
      ++threads;
    }
    if (work.size() > static_cast<size_t>(std::max(can, 0))) {
      if (!watching) {
        try {
          std::thread([s = self.lock()] { s->watch(); }).detach();
          watching = true;
        } catch (const std::system_error& e) {
          LogLine(std::string("http: cannot start the handler pool's watch: ") + e.what());
        }
      } else {
        watch_wake.notify_one();
      }
    }
  }

  void thread() {
    pthread_setname_np(pthread_self(), "http-handler");
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
    std::unique_lock lock(mutex);
    const auto self_worker = workers.emplace_back(std::make_shared<Worker>());
    Worker& me = *self_worker;
    me.tid = gettid();
    pthread_getcpuclockid(pthread_self(), &me.clock);
    for (;;) {
      bool timed_out = false;
      while (!stopping && !mayStart() && !timed_out) {
        ++idle;
        timed_out = !wake.wait_for(lock, kIdleLife, [this] { return stopping || mayStart(); });
        --idle;
      }
      if (!mayStart()) break;  // idle too long, or stopping
      std::function<void()> next = std::move(work.front());
      work.pop_front();
      ++running;
      me.working = true;
      me.since = Clock::now();
      me.cpu_seen = cpuNanos(me.clock);
      me.idle_then = false;
      lock.unlock();
      next();
      next = nullptr;
      lock.lock();
      --running;
      if (me.blocked) --blocked;
      me.working = false;
      me.blocked = false;
    }
    workers.remove(self_worker);
    --threads;
    ended.notify_all();
  }

  // While work waits, counts the running threads that are blocked, so
  // that as many more may start.
  void watch() {
    pthread_setname_np(pthread_self(), "http-pool-watch");
    std::unique_lock lock(mutex);
    auto last = Clock::now();
    while (!stopping) {
      if (!mayStart() && work.empty()) {
        if (!watch_wake.wait_for(lock, kIdleLife, [this] { return stopping || !work.empty(); })) break;
        last = Clock::now();
        continue;
      }
      watch_wake.wait_for(lock, kTick, [this] { return stopping; });
      const auto now = Clock::now();
      const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
      last = now;
      // The threads are looked at without the lock, which they need to
      // take up or finish work.
      struct Look {
        std::shared_ptr<Worker> worker;
        Clock::time_point since;
        int64_t cpu = 0;
        bool idle = false;
      };
      std::vector<Look> looks;
      for (const auto& w : workers) {
        if (w->working) looks.push_back({w, w->since, w->cpu_seen});
      }
      lock.unlock();
      for (Look& l : looks) {
        const int64_t seen = l.cpu;
        l.cpu = cpuNanos(l.worker->clock);
        l.idle = l.cpu >= 0 && l.cpu - seen < wall / 4 && now - l.since >= kBlockedAfter &&
                 sleeping(l.worker->tid);
      }
      lock.lock();
      for (const Look& l : looks) {
        Worker& w = *l.worker;
        if (!w.working || w.since != l.since) continue;  // that work has ended
        w.cpu_seen = l.cpu;
        // Blocked: asleep with next to no CPU at two looks in a row, which
        // a wait for a lock seldom is.
        const bool was = w.blocked;
        w.blocked = l.idle && w.idle_then;
        w.idle_then = l.idle;
        blocked += (w.blocked ? 1 : 0) - (was ? 1 : 0);
      }
      if (mayStart()) dispatch();
    }
    watching = false;
    ended.notify_all();
  }
};

HandlerPool::HandlerPool(size_t cpus) : shared_(std::make_shared<Shared>(cpus)) { shared_->self = shared_; }

HandlerPool::~HandlerPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->watch_wake.notify_all();
  shared_->ended.wait(lock, [this] { return shared_->threads == 0 && !shared_->watching; });
}

size_t HandlerPool::MaxThreads() const { return static_cast<size_t>(shared_->max_threads); }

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

}  // namespace http
