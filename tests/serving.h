#ifndef TESTS_SERVING_H_
#define TESTS_SERVING_H_

// A server program run for a fault or load test, and what the test reads of
// it from the outside: its open descriptors, its memory, its log.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/process.h"

namespace testing_serving {

// A server started for one test and stopped (by its PID) when this goes.
// Standard error goes to a file, so that a long log never blocks it.
class ServerProcess {
 public:
  // Starts koch (or koch_with_options, with args), which listens on port
  // 3000 after its start-up line.
  static std::unique_ptr<ServerProcess> Koch(const std::string& program, std::vector<std::string> args = {});
  // Starts the test server, which prints "port N" once it listens.
  static std::unique_ptr<ServerProcess> TestServer(const std::string& program,
                                                   std::vector<std::string> args = {});
  ~ServerProcess();

  // True once the server answered a connection.
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // What the server has written on standard error so far.
  std::string Log() const;
  // The log once it holds at least n lines with what in them, or as it is
  // after timeout_ms: the server writes its log from a thread of its own,
  // a moment after the event.
  std::string LogWith(const std::string& what, size_t n = 1, int timeout_ms = 5000) const;
  // Stops the server; returns its whole log.
  std::string Stop();

 private:
  ServerProcess(const std::string& program, std::vector<std::string> args);
  std::string log_path_;
  std::unique_ptr<testing_process::Child> child_;
  uint16_t port_ = 0;
};

// True when something on this machine already listens on 127.0.0.1:port.
bool PortTaken(uint16_t port);

// The number of threads of process pid (entries of /proc/PID/task).
size_t ThreadCount(pid_t pid);
// The CPUs this process may run on.
size_t CpuCount();

// The number of open descriptors of process pid (entries of /proc/PID/fd).
size_t OpenDescriptors(pid_t pid);
// Its resident memory in KiB (VmRSS of /proc/PID/status).
size_t ResidentKiB(pid_t pid);
// Waits up to timeout_ms until pid holds at most want descriptors; returns
// the last count seen.
size_t WaitForDescriptors(pid_t pid, size_t want, int timeout_ms);

// The number of open descriptors of pid once it has not changed for half a
// second (closing connections linger a moment), at most 10 s later.
size_t SettledDescriptors(pid_t pid);
// Its resident memory in KiB once it has not changed for half a second,
// at most 20 s later.
size_t SettledResidentKiB(pid_t pid);

// The bytes queued for sending on the loopback TCP socket from local_port
// to remote_port (in this network namespace, any process), or nullopt when
// there is no such socket.
std::optional<size_t> SendQueueBytes(uint16_t local_port, uint16_t remote_port);

// Raises this process's open-file soft limit to want, if the hard limit
// allows. Returns the soft limit now in force.
uint64_t RaiseOpenFileLimit(uint64_t want);

// A server's log from its first sanitizer report on (AddressSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer), stacks included, or empty.
std::string SanitizerReports(const std::string& log);

// Built with a sanitizer whose runtime keeps freed memory for itself, so
// resident memory says little.
constexpr bool kSanitizedMemory =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace testing_serving

#endif  // TESTS_SERVING_H_
