#include "http/diag/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace http {
namespace {

// Serialises the writes, so that a line longer than the kernel writes at
// once still never mixes with another thread's.
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

std::tm localNow() {
  // localtime_r need not read the zone settings by itself.
  [[maybe_unused]] static const bool tz_ready = [] {
    tzset();
    return true;
  }();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void writeAll(int fd, std::string_view line) {
  const std::lock_guard lock(writeMutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLogLine(const std::tm& local, std::string_view msg) {
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes; the buffer leaves room for years
  // with more digits.
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + msg.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  return line;
}

// What the log and its writer thread share; the thread holds it until it
// has ended.
struct AsyncLog::Shared {
  explicit Shared(int descriptor) : fd(descriptor) {}

  const int fd;
  mutable std::mutex mutex;
  std::condition_variable wake;  // lines queued, or the end
  std::condition_variable ended;  // the writer has ended
  std::condition_variable drained;  // all queued has been written
  std::deque<std::string> lines;
  size_t queued = 0;          // bytes in lines
  uint64_t dropped = 0;       // lines dropped in all
  uint64_t reported = 0;      // of those, told of in a line already
  bool writer = false;        // the writer thread runs
  bool busy = false;          // the writer holds lines taken from the queue
  bool stopping = false;

  void run() {
    pthread_setname_np(pthread_self(), "http-log");
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !lines.empty(); });
      if (lines.empty()) break;  // stopping, and all written
      std::deque<std::string> batch;
      batch.swap(lines);
      queued = 0;
      std::string note;
      if (dropped > reported) {
        note = FormatLogLine(localNow(), "http: " + std::to_string(dropped - reported) +
                                             " log lines dropped: standard error did not keep up");
        reported = dropped;
      }
      busy = true;
      lock.unlock();
      if (!note.empty()) writeAll(fd, note);
      for (const std::string& line : batch) writeAll(fd, line);
      lock.lock();
      busy = false;
      if (lines.empty()) drained.notify_all();
    }
    writer = false;
    ended.notify_all();
  }
};

AsyncLog::AsyncLog(int fd) : shared_(std::make_shared<Shared>(fd)) {}

AsyncLog::~AsyncLog() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->ended.wait(lock, [this] { return !shared_->writer; });
}

void AsyncLog::Add(std::string line) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.queued + line.size() > kMaxQueued && !s.lines.empty()) {
    ++s.dropped;
    return;
  }
  if (!s.writer) {
    try {
      std::thread([self = shared_] { self->run(); }).detach();
      s.writer = true;
    } catch (const std::system_error&) {
      // No thread for the log: this line is written here, and the next one
      // tries again.
      lock.unlock();
      writeAll(s.fd, line);
      return;
    }
  }
  s.queued += line.size();
  s.lines.push_back(std::move(line));
  s.wake.notify_one();
}

void AsyncLog::Flush() {
  std::unique_lock lock(shared_->mutex);
  shared_->drained.wait(lock, [this] { return !shared_->writer || (shared_->lines.empty() && !shared_->busy); });
}

uint64_t AsyncLog::Dropped() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->dropped;
}

namespace {

AsyncLog& processLog() {
  // Never destroyed: lines may be logged until the process ends, and at
  // its end nothing should wait for standard error.
  static AsyncLog* const log = new AsyncLog(STDERR_FILENO);
  return *log;
}

}  // namespace

void LogLine(std::string_view msg) { processLog().Add(FormatLogLine(localNow(), msg)); }

void FlushLog() { processLog().Flush(); }

void LogTaskEnd(std::string_view task, const std::exception_ptr& e) {
  if (!e) return;
  std::string msg = "http: ";
  msg += task;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    msg += " ended by: ";
    msg += x.what();
  } catch (...) {
    msg += " ended by an unknown exception";
  }
  LogLine(msg);
}

void LogLineTo(int fd, std::string_view msg) { writeAll(fd, FormatLogLine(localNow(), msg)); }

}  // namespace http
