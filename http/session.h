#ifndef HTTP_SESSION_H_
#define HTTP_SESSION_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "http/input_buffer.h"
#include "http/request_reader.h"
#include "http/route_table.h"

namespace http {

// One connection's life without its socket: bytes come in, replies go out.
// Requests are read, dispatched through the route table, their unread
// bodies discarded and their replies completed strictly one after another.
//
// The driver loop:
//   for (;;) switch (s.Next()) {
//     case kRead:   read into s.ReadSpace(); s.Received(n), or s.EndOfInput();
//     case kHandle: s.Handle(), here or (when s.HandlerRunsLong()) on another thread;
//     case kWrite:  send every span of s.Output(); s.Sent();
//     case kClose:  close the connection (lingering if s.ClientMaySend()); return;
//   }
class Session {
 public:
  enum class Action { kRead, kHandle, kWrite, kClose };

  // The body bytes discarded for a handler that read none, at most.
  static constexpr uint64_t kMaxDiscard = 262'144;

  Session(const RouteTable& routes, std::string remote_addr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Free space for the next read: a few hundred bytes while a head is read,
  // more while a body is skipped.
  std::span<char> ReadSpace();
  // n bytes were read into ReadSpace().
  void Received(size_t n);
  // Copies bytes in, as a read would.
  void Append(std::span<const char> bytes);
  // The client will send nothing more.
  void EndOfInput();

  // Runs as far as the input allows and says what the connection must do.
  Action Next();

  // When Next() returned kHandle: whether the request's handler has run
  // long lately, so that Handle() had better not hold up other connections.
  bool HandlerRunsLong() const;
  // When Next() returned kHandle: answers the request into the reply, by
  // its handler or by the layer (redirect, not found). Nothing else may use
  // the session meanwhile; any one thread may call it.
  void Handle();

  // When Next() returned kWrite: the bytes to send, in order; empty spans
  // may appear.
  std::array<std::span<const uint8_t>, 4> Output() const;
  // The output has been sent.
  void Sent();

  // When Next() returned kClose: the server ends the connection while the
  // client may still be sending (an unread body, bytes after the last
  // request answered, a request that could not be read), so closing at once
  // could reset the connection under the reply.
  bool ClientMaySend() const { return client_may_send_; }

  // Between two requests, with no byte of the next one yet: the
  // connection is idle.
  bool BetweenRequests() const { return state_ == State::kHead && in_.Empty(); }

  const std::string& RemoteAddr() const { return remote_addr_; }

 private:
  enum class State { kHead, kHandle, kHandled, kBody, kWrite, kClosed };
  struct Exchange;

  Action readHead();
  Action afterHandler();
  Action discardBody();
  Action finish();
  Action replyAndClose(int status);

  const RouteTable& routes_;
  std::string remote_addr_;
  State state_ = State::kHead;
  bool input_ended_ = false;
  bool client_may_send_ = false;
  InputBuffer in_;
  RequestReader reader_;
  // The request being answered, from its head to its reply's last byte.
  std::unique_ptr<Exchange> ex_;
};

}  // namespace http

#endif  // HTTP_SESSION_H_
