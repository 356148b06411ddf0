#ifndef HTTP_DIAG_LOG_H_
#define HTTP_DIAG_LOG_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// The layer's diagnostics: one line on standard error per message, behind
// the local date and time:
//   "2009/11/10 23:00:00 http: Accept error: ...; retrying in 5ms\n"
// Each line goes out in one write, and lines from different threads never
// mix. A message may span several lines (a stack trace); the prefix is put
// only in front of the first.

// prefix(local) + msg, with a line feed appended unless msg ends in one.
std::string FormatLogLine(const std::tm& local, std::string_view msg);

// Lines for one file descriptor, written by a thread of the log's own, so
// that a reader who does not keep up (a pipe nobody reads, a slow
// terminal) holds up only that thread. Lines that find kMaxQueued bytes
// already waiting are dropped and counted, and a later line says how many.
class AsyncLog {
 public:
  static constexpr size_t kMaxQueued = size_t{1} << 20;

  explicit AsyncLog(int fd);
  // Waits until what is queued has been written.
  ~AsyncLog();
  AsyncLog(const AsyncLog&) = delete;
  AsyncLog& operator=(const AsyncLog&) = delete;

  // Queues the line, never waiting for the descriptor.
  void Add(std::string line);
  // Waits until every line queued so far has been written.
  void Flush();
  // Lines dropped so far.
  uint64_t Dropped() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Logs msg with the current local time to standard error, through one
// AsyncLog for the process: it never blocks the caller.
void LogLine(std::string_view msg);
// Logs "http: <task> ended by: <what the exception says>" when e is set,
// for a task (a coroutine run detached) that an exception ended.
void LogTaskEnd(std::string_view task, const std::exception_ptr& e);
// Waits until the lines LogLine queued have been written (may block while
// standard error does).
void FlushLog();
// The same to the file descriptor fd, written at once on the calling
// thread, before it returns (for a message the process may not outlive);
// write failures are ignored.
void LogLineTo(int fd, std::string_view msg);

}  // namespace http

#endif  // HTTP_DIAG_LOG_H_
