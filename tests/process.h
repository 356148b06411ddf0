#ifndef TESTS_PROCESS_H_
#define TESTS_PROCESS_H_

// Running the built programs as a user would, for whole-program tests.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_process {

// Where a child's standard stream comes from or goes to.
struct Stream {
  enum class Mode { kCapture, kFile, kClosed, kFd };
  Mode mode = Mode::kCapture;
  std::string path;  // kFile
  int fd = -1;       // kFd
};

struct Options {
  std::vector<std::string> args;            // after argv[0]
  std::optional<std::vector<std::string>> env;  // nullopt: inherit
  std::string stdin_data;                   // written to a pipe, then closed
  bool stdin_closed = false;
  Stream out;
  Stream err;
};

struct Result {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
};

// Runs program to completion. The child starts with every signal at its
// default action, whatever the test runner set.
Result Run(const std::string& program, const Options& options = {});

// A child left running; killed and reaped when the handle goes.
class Child {
 public:
  Child(const std::string& program, const Options& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads the child's captured standard output until a line feed arrives or
  // timeout_ms passes; returns what was read.
  std::string ReadLine(int timeout_ms);
  // Sends SIGTERM, reaps the child and returns everything it wrote on
  // standard error.
  std::string Stop();
  // Waits for the child to exit by itself, up to timeout_ms; returns its
  // Result, or nullopt if it is still running.
  std::optional<Result> Wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string err_;
  void drainErr();
};

}  // namespace testing_process

#endif  // TESTS_PROCESS_H_
