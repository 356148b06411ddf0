/*
 * Starts a server program as a child process, finds the port it serves on, and measures it from
 * outside through its log file, /proc and loopback connections. The two factories hand back an
 * object even when start-up fails, with the port left at 0, so callers test ok() first. The
 * child's standard output is used just for the start-up line, while its standard error collects in
 * a temporary file that can be reread at any time. The measuring functions take a bare PID or port
 * and poll, since the server changes state on its own schedule.
 */
#include "tests/serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_serving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Succeeds as soon as the kernel completes the handshake, which a listening socket's backlog
// allows before the server calls accept. The server then sees a connection that closes without
// sending a byte.
bool connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string newLogFile() {
  std::string path = (fs::temp_directory_path() / "koch-serving-XXXXXX").string();
  // mkstemp overwrites the XXXXXX in place, so path holds the real name afterwards. The file
  // exists from here on; only its name is needed, hence the close.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The log file is made in the initializer list, before the child that writes to it is started in
// the body.
ServerProcess::ServerProcess(const std::string& program, std::vector<std::string> args)
    : log_path_(newLogFile()) {
  testing_process::Options o;
  o.args = std::move(args);
  o.err = {.mode = testing_process::Stream::Mode::kFile, .path = log_path_};
  child_ = std::make_unique<testing_process::Child>(program, o);
}

ServerProcess::~ServerProcess() {
  child_.reset();  // kills the child by its PID and reaps it
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove(log_path_, ec);
}

std::unique_ptr<ServerProcess> ServerProcess::Koch(const std::string& program, std::vector<std::string> args) {
  std::unique_ptr<ServerProcess> p(new ServerProcess(program, std::move(args)));
  if (p->child_->ReadLine(10000).rfind("Listening on ", 0) != 0) return p;
  // The line comes before the listener opens.
  for (int i = 0; i < 1000; ++i) {
    if (connects(3000)) {
      p->port_ = 3000;
      break;
    }
    // 1000 tries 10 ms apart give the listener about 10 s to open; after that port_ stays 0.
    std::this_thread::sleep_for(10ms);
  }
  return p;
}

std::unique_ptr<ServerProcess> ServerProcess::TestServer(const std::string& program,
                                                         std::vector<std::string> args) {
  std::unique_ptr<ServerProcess> p(new ServerProcess(program, std::move(args)));
  const std::string line = p->child_->ReadLine(10000);
  // For "port 40123" the number starts at offset 5. One connection attempt is enough here, because
  // the line is printed after listening has begun.
  if (line.rfind("port ", 0) == 0) {
    const int port = std::atoi(line.c_str() + 5);
    if (port > 0 && port < 65536 && connects(static_cast<uint16_t>(port))) {
      p->port_ = static_cast<uint16_t>(port);
    }
  }
  return p;
}

std::string ServerProcess::Log() const { return readFile(log_path_); }

std::string ServerProcess::LogWith(const std::string& what, size_t n, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string log = Log();
    size_t found = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++found;
    // The log is read before the clock is checked, so even a timeout of 0 gets one full look.
    if (found >= n || std::chrono::steady_clock::now() > deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ServerProcess::Stop() {
  (void)child_->Stop();
  // Read after the child is reaped, so its last lines are included.
  return Log();
}

std::string SanitizerReports(const std::string& log) {
  std::istringstream in(log);
  size_t at = 0;
  // at is the byte offset of the current line; the 1 stands for the line feed getline drops. After
  // a first line "ok", the second starts at 3.
  for (std::string line; std::getline(in, line); at += line.size() + 1) {
    if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
        line.find("ERROR: LeakSanitizer") != std::string::npos ||
        line.find("WARNING: ThreadSanitizer") != std::string::npos ||
        line.find("runtime error: ") != std::string::npos) {
      return log.substr(at);
    }
  }
  return "";
}

bool PortTaken(uint16_t port) { return connects(port); }

size_t ThreadCount(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

size_t CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask, so a run pinned to two CPUs gets 2 on a larger machine.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

// Gives 0 for a process that is gone or may not be inspected, which WaitForDescriptors takes as
// few enough.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

size_t WaitForDescriptors(pid_t pid, size_t want, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t n = OpenDescriptors(pid);
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    n = OpenDescriptors(pid);
  }
  return n;
}

namespace {

// What read() gives once it has given the same `looks` times in a row,
// `every` apart, or when `timeout` has passed.
template <class Read>
size_t settled(Read read, std::chrono::milliseconds every, int looks, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t n = read();
  for (int same = 0; same < looks && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(every);
    const size_t m = read();
    // A differing reading restarts the count: 7, 7, 8, 8 leaves same at 1.
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

}  // namespace

size_t SettledDescriptors(pid_t pid) {
  return settled([pid] { return OpenDescriptors(pid); }, 50ms, 10, 10s);
}

size_t SettledResidentKiB(pid_t pid) {
  return settled([pid] { return ResidentKiB(pid); }, 100ms, 5, 20s);
}

std::optional<size_t> SendQueueBytes(uint16_t local_port, uint16_t remote_port) {
  // Lines of /proc/net/tcp{,6}:
  //   sl local_address:port rem_address:port st tx_queue:rx_queue ...
  // with the addresses and numbers in hexadecimal.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      fields >> sl >> local >> remote >> state >> queues;
      auto port = [](const std::string& addr) {
        return std::strtoul(addr.substr(addr.rfind(':') + 1).c_str(), nullptr, 16);
      };
      // A loopback connection has a row for each end with the ports swapped, so the argument order
      // picks whose queue is read. A local address ending in ":0BB8" is port 3000, and queues
      // "0000001A:00000000" give 26 bytes.
      if (port(local) == local_port && port(remote) == remote_port) {
        return std::strtoull(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
      }
    }
  }
  return std::nullopt;
}

uint64_t RaiseOpenFileLimit(uint64_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < want) {
    // A soft limit above the hard one would be refused, so want is capped: 65536 under a hard
    // limit of 4096 becomes 4096. A limit already high enough is never lowered.
    r.rlim_cur = std::min<rlim_t>(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

}  // namespace testing_serving
