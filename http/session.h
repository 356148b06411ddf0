#ifndef HTTP_SESSION_H_
#define HTTP_SESSION_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/body.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/route_table.h"

namespace http {

// One connection's life without its socket: bytes come in, replies go out.
// Requests are read, dispatched through the route table, their unread
// bodies discarded and their replies completed strictly one after another.
//
// The driver loop:
//   for (;;) switch (s.Next()) {
//     case kRead:  read some bytes; s.Append(bytes) or s.EndOfInput();
//     case kWrite: send every span of s.Output(); s.Sent();
//     case kClose: close the connection; return;
//   }
class Session {
 public:
  enum class Action { kRead, kWrite, kClose };

  // The body bytes discarded for a handler that read none, at most.
  static constexpr uint64_t kMaxDiscard = 262'144;

  Session(const RouteTable& routes, std::string remote_addr);

  void Append(std::span<const char> bytes);
  // The client will send nothing more.
  void EndOfInput();

  // Runs as far as the input allows and says what the connection must do.
  Action Next();

  // When Next() returned kWrite: the bytes to send, in order; empty spans
  // may appear.
  std::array<std::span<const uint8_t>, 4> Output() const;
  // The output has been sent.
  void Sent();

 private:
  enum class State { kHead, kBody, kWrite, kClosed };

  std::span<const char> pending() const;
  void consume(size_t n);
  Action readHead();
  Action discardBody();
  Action finish();
  void dispatch();

  const RouteTable& routes_;
  std::string remote_addr_;
  State state_ = State::kHead;
  bool input_ended_ = false;
  // Input not yet taken: in_ from in_pos_ on.
  std::string in_;
  size_t in_pos_ = 0;

  RequestReader reader_;
  std::optional<Request> request_;
  std::unique_ptr<ResponseWriter> writer_;
  std::optional<BodyDecoder> body_;
  uint64_t discarded_ = 0;
  bool must_close_ = false;

  // The reply under way: either a completed handler reply or a raw one.
  OutgoingReply reply_;
  std::string raw_reply_;
  bool close_after_ = false;
};

}  // namespace http

#endif  // HTTP_SESSION_H_
