/*
 * Sends raw request bytes over a blocking TCP socket and cuts the answers back into replies.
 * Everything received passes through fill into buf_, from which ReadReply takes exactly one framed
 * reply and leaves the rest for the next call, so pipelined replies can be read in turn. ReadToEnd
 * and PeerClosed use the same buffer and the same eof_ flag, which stays set once the stream has
 * ended.
 */
#include "tests/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace testing_http {
namespace {

bool equalFold(const std::string& a, const std::string& b) {
  // The size check keeps std::equal inside b; the casts are needed because tolower is undefined
  // for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> Reply::Field(const std::string& name) const {
  for (const auto& [n, v] : Fields) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

// A colon in host selects IPv6. If socket or connect fails, fd_ ends as -1 and ok() is false.
Connection::Connection(uint16_t port, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. An error ends it silently, so callers notice
// only when they read; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void Connection::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// False means either that nothing came in time or that the stream ended; only the latter sets
// eof_, which PeerClosed relies on. A read error counts as the end too.
bool Connection::fill(int timeout_ms) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::read(fd_, tmp, sizeof tmp);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<Reply> Connection::ReadReply(bool head, int timeout_ms) {
  // One deadline covers the whole reply, so a slow trickle of bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    // Clamped at 0 because a negative timeout would make poll wait forever; with 0, bytes already
    // waiting are still read.
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count()));
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return std::nullopt;
  }
  Reply r;
  // Keeps the last field's line break, so that every line in the loop below ends in one.
  const std::string head_text = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  r.StatusLine = head_text.substr(0, line_end);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12; a shorter line leaves Status 0.
  if (r.StatusLine.size() >= 12) r.Status = std::atoi(r.StatusLine.c_str() + 9);
  for (size_t pos = line_end + 2; pos < head_text.size();) {
    const size_t e = head_text.find("\r\n", pos);
    const std::string line = head_text.substr(pos, e - pos);
    const size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // A value of nothing but spaces gives npos here, which erases it all.
    value.erase(0, value.find_first_not_of(' '));
    r.Fields.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // Must come before the framing checks: a HEAD reply may announce a length with no body
  // following.
  if (head) return r;
  if (auto te = r.Field("Transfer-Encoding"); te && equalFold(*te, "chunked")) {
    r.Chunked = true;
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(left())) return std::nullopt;
      }
      // The size is hexadecimal, and parsing stops at a chunk extension: "1a;x" gives 26, so 28
      // bytes are awaited, counting the line break after the data.
      const size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      while (buf_.size() < size + 2) {
        if (!fill(left())) return std::nullopt;
      }
      if (size == 0) {
        buf_.erase(0, 2);  // no trailers from the servers under test
        return r;
      }
      r.Body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
    }
  }
  if (auto cl = r.Field("Content-Length")) {
    r.HasLength = true;
    const size_t n = std::stoul(*cl);
    while (buf_.size() < n) {
      if (!fill(left())) return std::nullopt;
    }
    r.Body = buf_.substr(0, n);
    // Bytes past the body belong to the next reply and stay buffered.
    buf_.erase(0, n);
    return r;
  }
  // No framing: the body runs to the end of the connection.
  while (fill(left())) {
  }
  r.Body = std::move(buf_);
  // A moved-from string has an unspecified value; clearing makes the buffer empty for certain.
  buf_.clear();
  return r;
}

// On a timeout it returns what has arrived so far, including bytes an earlier ReadReply left over.
std::string Connection::ReadToEnd(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!fill(static_cast<int>(left.count()))) break;
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool Connection::PeerClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Data that arrives meanwhile stays in buf_ and the wait goes on; only a timeout without end
    // of stream gives false.
    if (!fill(static_cast<int>(left.count())) && !eof_) return false;
  }
  return true;
}

std::optional<Reply> Get(uint16_t port, const std::string& request, bool head) {
  Connection c(port);
  if (!c.ok()) return std::nullopt;
  c.Send(request);
  return c.ReadReply(head);
}

}  // namespace testing_http
