#ifndef HTTP_SESSION_SESSION_H_
#define HTTP_SESSION_SESSION_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/session/input_buffer.h"
#include "http/core/request_reader.h"
#include "http/route/route_table.h"
#include "memory/budget.h"

namespace http {

// One connection's life without its socket: bytes come in, replies go out.
// Requests are read, dispatched through the route table, their unread
// bodies discarded and their replies completed strictly one after another.
//
// The driver loop:
//   for (;;) switch (s.Next()) {
//     case kRead:   read into s.ReadSpace(); s.Received(n), or s.EndOfInput();
//                   if nothing has come yet, s.NothingArrived() and wait for it;
//     case kHandle: s.Handle(), here or (when s.HandlerRunsLong()) on another thread;
//     case kWait:   wait for s.Waiting() to be granted; s.Granted(what was);
//     case kWrite:  send every span of s.Output(); s.Sent();
//     case kClose:  close the connection (lingering if s.ClientMaySend()); return;
//   }
//
// Memory for input: a connection's input buffer may hold kAllowance bytes
// on its own, which ordinary heads fit in. Beyond that it draws on the head
// budget shared by all connections, when there is one: at once, all that a
// head of the greatest size and the request made of it may take (some
// 2.1 MB). When the budget has too little free, the session asks to wait
// (kWait) instead of reading, so that the client is held back by TCP until
// other connections give some back; connections are granted in the order
// they asked. The charge is kept until the reply has been sent. The budget
// must hold at least kMinHeadBudget.
class Session {
 private:
  struct Buffers;

 public:
  enum class Action { kRead, kHandle, kWait, kWrite, kClose };

  // One spare block of the buffers a session reads and answers a request
  // in, for the sessions that one thread runs (an event loop's): a session
  // takes it when it starts reading a request and gives it back when it
  // goes idle, so that a keep-alive request costs no allocation while an
  // idle connection still holds no buffer. Only that thread may use the
  // sessions that draw on it; it must outlive their reads.
  class SpareBuffers {
   public:
    SpareBuffers();
    ~SpareBuffers();
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;

   private:
    friend class Session;
    std::unique_ptr<Buffers> block_;
  };

  // The body bytes discarded for a handler that read none, at most.
  static constexpr uint64_t kMaxDiscard = 262'144;
  // The input buffer's capacity that needs no budget.
  static constexpr size_t kAllowance = 8192;
  // The most a connection reads at a time, into ReadSpace() (which may be
  // larger). A connection that has read this much without a request ending
  // gives way to the others on its loop: one client sending fast cannot
  // hold the loop. A turn costs mostly the parsing of what it read, dearest
  // for a head of tiny fields: with 6,000 clients writing such heads, a new
  // connection's p99 wait was 2.5 to 3.7 ms in four runs with 4 KiB, 0.7 to
  // 27 ms with 64 KiB.
  static constexpr size_t kMaxRead = 4096;
  // The least head budget: a long head's whole charge (2,105,344 bytes)
  // must fit, or its wait could never end. 4 MiB is the power of two above
  // it, a little under two charges: with the least budget, long heads are
  // read one at a time.
  static constexpr size_t kMinHeadBudget = size_t{4} << 20;

  // head_budget: where input beyond kAllowance is paid from; null for no
  // bound. spare: where the buffers come from and go back to, if any.
  Session(const RouteTable& routes, std::string remote_addr, memory::Budget* head_budget = nullptr,
          SpareBuffers* spare = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // When Next() returned kRead: free space for the next read, a few hundred
  // bytes for a new head, growing with a long one, and paid for.
  std::span<char> ReadSpace();
  // n bytes were read into ReadSpace().
  void Received(size_t n);
  // A read into ReadSpace() found nothing yet. Between requests, the empty
  // buffer goes back: a connection that waits for its next request holds
  // none.
  void NothingArrived();
  // Copies bytes in, as a read would.
  void Append(std::span<const char> bytes);
  // The client will send nothing more.
  void EndOfInput();

  // Runs as far as the input allows and says what the connection must do.
  Action Next();

  // When Next() returned kHandle: whether the request's route was
  // registered as running long, so that Handle() must not hold up other
  // connections.
  bool HandlerRunsLong() const;
  // When Next() returned kHandle: answers the request into the reply, by
  // its handler or by the layer (redirect, not found). Nothing else may use
  // the session meanwhile; any one thread may call it.
  void Handle();

  // When Next() returned kWait: what to wait for. No deadline means no time
  // limit.
  struct Wait {
    memory::Budget* Budget = nullptr;
    size_t Bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> Deadline;
  };
  Wait Waiting() const;
  // The wait has ended: granted holds the bytes, or is empty when the
  // deadline came first.
  void Granted(memory::Reservation granted);

  // When Next() returned kWrite: the bytes to send, in order; empty spans
  // may appear.
  std::array<std::span<const uint8_t>, 4> Output() const;
  // When Next() returned kWrite: the connection ends once this output has
  // been sent.
  bool LastOutput() const;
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

  // Between two requests, with no byte of the next one yet, and the input
  // not ended: Next() would ask for a read.
  bool AwaitsRequest() const { return BetweenRequests() && !input_ended_; }

  // Between two requests, with bytes of the next one buffered already
  // (pipelined).
  bool NextRequestBuffered() const { return state_ == State::kHead && !in_.Empty(); }

  const std::string& RemoteAddr() const { return remote_addr_; }

 private:
  enum class State : uint8_t { kHead, kHandle, kHandled, kBody, kWaitInput, kWaitRetry, kWrite, kClosed };
  struct Exchange;

  // The buffers for reading a request, made with its first read, kept
  // while bytes are held; made anew for the next request after an idle wait.
  Buffers& buffers();
  // Gives the buffers back: to the spare when it has none and they are
  // reusable (between requests, the reader ready for a head; not after an
  // error it read). REQUIRES: no bytes held and no exchange.
  void releaseBuffers(bool reusable);
  void endExchange();

  // Makes room for the next read, paid for, or asks to wait for the budget.
  Action read();
  // Gives back the head budget's share once the input buffer is within the
  // allowance again.
  void settleCharge();
  Action readHead();
  Action afterHandler();
  Action discardBody();
  Action finish();
  Action replyAndClose(int status);

  const RouteTable& routes_;
  std::string remote_addr_;
  memory::Budget* const head_budget_;
  SpareBuffers* const spare_;
  memory::Reservation charge_;  // of head_budget_, for in_ beyond kAllowance
  // The free space the next read asks for; in kWaitInput, the bytes waited
  // for. (An idle connection holds a session: it is kept small.)
  uint32_t read_want_ = 0;
  State state_ = State::kHead;
  State resume_ = State::kHead;  // after kWaitInput
  bool input_ended_ = false;
  bool client_may_send_ = false;
  InputBuffer in_;  // its first storage is in buffers_
  // What a connection holds while it reads or answers a request, in one
  // block: none while it waits idle.
  std::unique_ptr<Buffers> buffers_;
  // The request being answered, from its head to its reply's last byte; in
  // buffers_.
  Exchange* ex_ = nullptr;
};

}  // namespace http

#endif  // HTTP_SESSION_SESSION_H_
