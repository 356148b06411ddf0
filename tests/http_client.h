#ifndef TESTS_HTTP_CLIENT_H_
#define TESTS_HTTP_CLIENT_H_

// A deliberately small HTTP/1.1 client for tests: raw bytes out, replies
// parsed by their framing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_http {

struct Reply {
  int Status = 0;
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;  // de-chunked
  bool Chunked = false;
  bool HasLength = false;

  // The first field named name (letter case ignored), or nullopt.
  std::optional<std::string> Field(const std::string& name) const;
};

// A TCP connection to a local port.
class Connection {
 public:
  // host: "127.0.0.1" or "::1".
  Connection(uint16_t port, const std::string& host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(const std::string& bytes);
  // Reads one reply; a reply to HEAD has no body whatever its fields say.
  // nullopt when the connection ends or timeout_ms passes first.
  std::optional<Reply> ReadReply(bool head = false, int timeout_ms = 10000);
  // Reads until the peer closes (or timeout_ms passes); returns the bytes.
  std::string ReadToEnd(int timeout_ms = 10000);
  // True when the peer has closed: a read returns end of stream within timeout_ms.
  bool PeerClosed(int timeout_ms = 2000);

 private:
  bool fill(int timeout_ms);  // reads more into buf_
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a new connection, one reply.
std::optional<Reply> Get(uint16_t port, const std::string& request, bool head = false);

}  // namespace testing_http

#endif  // TESTS_HTTP_CLIENT_H_
