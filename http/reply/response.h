#ifndef HTTP_REPLY_RESPONSE_H_
#define HTTP_REPLY_RESPONSE_H_

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/request.h"
#include "memory/budget.h"

namespace http {

// Header fields of a reply, in the order they were set. Names compare
// without regard to letter case.
class Headers {
 public:
  // Replaces every field named name with one holding value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// What a handler writes its reply into, and all of the reply a handler
// may touch. The writer keeps the reply in memory and behaves as if a
// buffer of kBufferSize bytes stood between the handler and the
// connection: once the body outgrows it, the status and header fields are
// fixed and later changes to them are ignored. Only the layer makes
// writers (a WrittenReply, which reads what the handler wrote).
class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 2048;
  // A body beyond the buffer moves to the heap and doubles as it grows:
  // its moves together copy fewer bytes than it ends with, and it holds at
  // most kBodyGrowth times its bytes, a bound that a handler paying for its
  // reply ahead (HoldUntilSent) may count on.
  static constexpr size_t kBodyGrowth = 2;

  // The reply's header fields, open to change until the head is fixed.
  Headers& Header() { return live_headers_; }
  // Sets the status; only the first call counts, and none after the head is fixed.
  void WriteHeader(int status);
  // Appends to the body; the writer takes every byte.
  void Write(std::span<const uint8_t> bytes);
  void Write(std::string_view text);
  // The heap memory the body holds: 0 while it fits the buffer, and at
  // most kBodyGrowth times its bytes beyond.
  size_t BodyHeapBytes() const { return body_.capacity() > kBufferSize ? body_.capacity() : 0; }

  // ---- for handlers whose work draws on a memory::Budget ----
  using Deadline = std::chrono::steady_clock::time_point;
  // Keeps r until the reply's last byte has been written, or the connection
  // has ended: the reply's memory is paid for with it.
  void HoldUntilSent(memory::Reservation r) { held_.Merge(std::move(r)); }
  // Asks the layer to call the handler again, on a new writer, once n bytes
  // of budget have been set aside for it or deadline has passed, rather
  // than to wait on the handler's thread. What the handler wrote into this
  // writer is dropped. REQUIRES: 0 < n <= budget.Capacity().
  void RetryWhenGranted(memory::Budget& budget, size_t n, Deadline deadline) {
    ask_budget_ = &budget;
    ask_bytes_ = n;
    ask_deadline_ = deadline;
  }
  // In a call made again: the bytes set aside for the handler, which are
  // its own now (empty when the deadline came first), and the deadline it
  // asked with. Null in a first call.
  struct Retry {
    memory::Reservation Granted;
    Deadline AskedDeadline;
  };
  Retry* Retried() { return retried_ ? &*retried_ : nullptr; }

 protected:
  ResponseWriter() = default;
  ~ResponseWriter() = default;
  ResponseWriter(ResponseWriter&&) = default;
  ResponseWriter& operator=(ResponseWriter&&) = default;

  // The buffer's bytes are kept in place; a body that outgrows it moves to
  // the heap, growing by kBodyGrowth.
  static_assert(kBodyGrowth == 2, "growth_factor_100 below");
  using BodyBytes = boost::container::small_vector<
      uint8_t, kBufferSize, void,
      boost::container::small_vector_options<
          boost::container::growth_factor<boost::container::growth_factor_100>>::type>;

  // What the layer's own classes read: the reply (WrittenReply) and the
  // ask for budget (the session's exchange, which answers it).
  //
  // First, so that it goes last: the memory it pays for is freed before it
  // is given back.
  memory::Reservation held_;
  int status_ = 0;
  bool head_fixed_ = false;
  Headers live_headers_;
  Headers fixed_headers_;
  BodyBytes body_;
  memory::Budget* ask_budget_ = nullptr;  // null: no ask
  size_t ask_bytes_ = 0;
  Deadline ask_deadline_;
  std::optional<Retry> retried_;
};

// A handler's reply as the layer reads it, to complete it: the writer the
// layer gives the handler, or writes its own replies into.
class WrittenReply : public ResponseWriter {
 public:
  WrittenReply() = default;

  // The status as the handler set it (200 if it set none) and the fields
  // as the client will see them.
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& FinalHeaders() const { return head_fixed_ ? fixed_headers_ : live_headers_; }
  // True when the body outgrew the buffer.
  bool HeadFixed() const { return head_fixed_; }
  std::span<const uint8_t> Body() const { return {body_.data(), body_.size()}; }
};

// The text of a reply's head: in place up to kInPlace bytes, beyond on the
// heap. The layer's own part of a head is at most 192 bytes: the status
// line of the longest reason phrase (46), Connection (24), a 20-digit
// Content-Length (38), the longest sniffed Content-Type (45), Date (37)
// and the blank line. kInPlace holds that and as much again for the
// fields a handler sets, such as a Location or a Content-Type.
class HeadText {
 public:
  static constexpr size_t kInPlace = 384;

  std::string_view View() const { return {bytes_.data(), bytes_.size()}; }
  operator std::string_view() const { return View(); }
  // Room for n bytes, all to be written at once; their values are
  // unspecified.
  char* Prepare(size_t n) {
    bytes_.resize(n, boost::container::default_init);
    return bytes_.data();
  }

 private:
  boost::container::small_vector<char, kInPlace> bytes_;
};

// A completed reply as it goes on the wire: the head, then the body bytes
// (chunk-framed when the body outgrew the buffer of an HTTP/1.1 reply).
// Every reply the layer sends, a handler's or its own, takes this form.
struct OutgoingReply {
  HeadText Head;
  std::string ChunkPrefix;  // "size\r\n" when chunked
  std::span<const uint8_t> Body;
  std::string_view ChunkSuffix;  // "\r\n0\r\n\r\n" when chunked
  bool Close = false;            // close the connection once this is sent
  // The handler's status when it could not be sent and the layer's 500
  // reply went instead; 0 otherwise.
  int RefusedStatus = 0;
};

// What completion needs of the request being answered.
struct ReplyContext {
  bool Head = false;    // HEAD: the body is not sent
  bool Http11 = true;   // HTTP/1.1 or later
  bool KeepAlive = true;  // the request allows another one after it
  // The connection must close after this reply (an unread body too long to
  // discard, a body the client waits to send, a request that could not be
  // read).
  bool MustClose = false;
  std::string_view Date;  // IMF-fixdate
};
ReplyContext ContextOf(const Request& req, bool must_close, std::string_view date);

// Completes w's reply into out, whatever out held (a reply kept in place,
// a connection's, is not moved): status, length framing, sniffed content
// type, Date, HEAD and persistence. A reply after which the connection closes says
// "Connection: close". A 204 or 304 goes out without its body and without
// a length; a 205 without its body, with "Content-Length: 0". A status
// that is no final one (below 200 or above 999) cannot be sent: the reply
// is then the layer's 500 reply (as WriteErrorReply writes it) and says so
// in RefusedStatus. The reply's Body refers to w's body, or to storage
// that lives as long as the program.
void CompleteInto(const WrittenReply& w, const ReplyContext& ctx, OutgoingReply& out);

// Writes the layer's own reply to a request it could not read into w: a
// short plain-text body that repeats the status. Complete it with
// MustClose.
void WriteErrorReply(ResponseWriter& w, int status);

}  // namespace http

#endif  // HTTP_REPLY_RESPONSE_H_
