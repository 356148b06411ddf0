#include "http/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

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

void LogLine(std::string_view msg) { LogLineTo(STDERR_FILENO, msg); }

void LogLineTo(int fd, std::string_view msg) {
  const std::string line = FormatLogLine(localNow(), msg);
  std::lock_guard lock(writeMutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace http
