/*
 * Starts programs with fork and execve, feeds their standard input and collects their output and
 * exit status through pipes. Spawn does the starting for both users: Run reads the output to its
 * end and then reaps, while Child keeps the PID and the read ends so that a test can talk to a
 * running program. In Child a pid_ of -1 means that the process has been reaped and must not be
 * signalled or waited for again.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_process {
namespace {

// Reads errno, so it must directly follow the system call it judges.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec removes these ends from the new program, while the copies that dup2 makes do
    // not carry the flag. Without it the child would hold the write end of its own standard input
    // and never see it end.
    Check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    r = fds[0];
    w = fds[1];
  }
};

// In the child: make fd `target` what the stream says. Only async-signal-safe calls.
void SetUpStream(const Stream& s, int target, int pipe_w) {
  switch (s.mode) {
    case Stream::Mode::kCapture:
      ::dup2(pipe_w, target);
      break;
    case Stream::Mode::kFile: {
      // Opened without O_CREAT, so the file must exist already.
      const int fd = ::open(s.path.c_str(), O_WRONLY);
      // 126 sets this failure apart from 127, a program that could not be executed.
      if (fd < 0) ::_exit(126);
      ::dup2(fd, target);
      ::close(fd);
      break;
    }
    case Stream::Mode::kClosed:
      ::close(target);
      break;
    case Stream::Mode::kFd:
      ::dup2(s.fd, target);
      break;
  }
}

// The caller owns all three: it closes the read ends and reaps the process.
struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

Spawned Spawn(const std::string& program, const Options& o) {
  Pipe in, out, err;
  // The argument and environment arrays are built before the fork, because allocating memory is
  // not async-signal-safe in the child. Pointers are taken only when the strings are all in place,
  // since a growing vector would move them.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (o.env) {
    env_s = *o.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    // Blocked and ignored signals survive execve, including the SIGPIPE ignored further down, so
    // both are reset here. The calls for SIGKILL and SIGSTOP fail without effect.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (o.stdin_closed) {
      ::close(STDIN_FILENO);
    } else {
      ::dup2(in.r, STDIN_FILENO);
    }
    SetUpStream(o.out, STDOUT_FILENO, out.w);
    SetUpStream(o.err, STDERR_FILENO, err.w);
    ::execve(program.c_str(), argv.data(), o.env ? envp.data() : environ);
    ::_exit(127);
  }
  ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  if (!o.stdin_data.empty()) {
    // Small inputs only: the pipe buffer holds them without blocking. A
    // child that exits without reading must not end the test by SIGPIPE.
    static const bool kIgnored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)kIgnored;
    (void)!::write(in.w, o.stdin_data.data(), o.stdin_data.size());
  }
  ::close(in.w);
  return Spawned{pid, out.r, err.r};
}

// Ends when the last write end is closed, which includes copies held by the program's own
// children. errno is consulted only after a failed read.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return s;
}

// Exactly one branch applies to an ended process: exit(2) gives exit_code 2 and signal 0, death by
// SIGKILL gives -1 and 9.
Result FromStatus(int status) {
  Result r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

Result Run(const std::string& program, const Options& options) {
  const Spawned s = Spawn(program, options);
  // Output is small: read stdout to its end, then stderr.
  std::string out = ReadAll(s.out_fd);
  std::string err = ReadAll(s.err_fd);
  ::close(s.out_fd);
  ::close(s.err_fd);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  Result r = FromStatus(status);
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Standard error is made non-blocking here. Wait and Stop clear that flag before their final read,
// as ReadAll would otherwise take an empty pipe for the end.
Child::Child(const std::string& program, const Options& options) {
  const Spawned s = Spawn(program, options);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // Without this test a reaped child would lead to kill(-1), which signals every process the user
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::drainErr() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    err_.append(buf, static_cast<size_t>(n));
  }
}

// Takes one byte at a time, so that whatever follows the line feed stays in the pipe for the next
// ReadLine or for Wait. On a timeout or at end of file the line comes back without its line feed.
std::string Child::ReadLine(int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(out_fd_, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

std::optional<Result> Child::Wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // pid_ is kept, so the caller may wait again or call Stop.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    ::usleep(5000);
  }
  pid_ = -1;
  ::fcntl(err_fd_, F_SETFL, 0);
  Result res = FromStatus(status);
  // Holds only what ReadLine has not already taken.
  res.out = ReadAll(out_fd_);
  res.err = err_ + ReadAll(err_fd_);
  return res;
}

std::string Child::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ::fcntl(err_fd_, F_SETFL, 0);
  drainErr();
  err_ += ReadAll(err_fd_);
  return err_;
}

}  // namespace testing_process
