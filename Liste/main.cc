// liste: links a one-node list, counts it and prints the count.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "Liste/def.h"
#include "Liste/length.h"

namespace {

// Writes all of buf to fd, retrying interrupted and partial writes. Returns
// 0 or the errno of the failure.
int WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int main() {
  liste::Node* first = nullptr;
  liste::Node node;
  node.Value = "ciao";
  node.Next = first;
  first = &node;

  char line[24];
  const auto [end, ec] = std::to_chars(line, line + sizeof line - 1, liste::Length(first));
  (void)ec;  // a 64-bit count always fits
  *end = '\n';

  // A broken pipe ends the process by its signal, left at its default; any
  // other failure is reported.
  if (const int err = WriteAll(STDOUT_FILENO, line, static_cast<size_t>(end + 1 - line))) {
    const std::string msg = std::string("liste: write error: ") + std::strerror(err) + "\n";
    (void)WriteAll(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  return 0;
}
