#ifndef HTTP_CORE_BODY_H_
#define HTTP_CORE_BODY_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "http/core/read_error.h"
#include "http/core/request.h"

namespace http {

struct BodyStep {
  size_t Consumed = 0;    // bytes of the input taken, framing included
  uint64_t DataBytes = 0;  // of those, bytes of body data
  bool Done = false;       // the body has ended; the rest is the next request
  ReadError Error = ReadError::kNone;  // StatusOf gives 400; close
};

// Follows the framing of a request body (a Content-Length count or the
// chunked coding) so that the connection can skip it and find the next
// request. Data bytes are counted, not kept. Chunk extensions and trailer
// fields are skipped. Outcomes do not depend on how the bytes are split.
class BodyDecoder {
 public:
  BodyDecoder(BodyFraming framing, uint64_t content_length);
  explicit BodyDecoder(const Request& request)
      : BodyDecoder(request.Framing, request.ContentLength) {}

  // A chunk-size line (size, extensions, CRLF) may take this many bytes.
  static constexpr size_t kMaxChunkLineBytes = 4096;
  // The trailer section, its final CRLF included, may take this many bytes.
  static constexpr size_t kMaxTrailerBytes = 65536;

  // Takes bytes of the body, at most max_data of them data bytes; framing
  // bytes are taken freely. Stops at the end of the body, before a data byte
  // once max_data is spent, or at an error; after Done or an error it takes
  // nothing more.
  [[nodiscard]] BodyStep Feed(
      std::span<const char> bytes,
      uint64_t max_data = std::numeric_limits<uint64_t>::max());

  bool Done() const { return state_ == State::kDone; }
  // True when the next byte wanted is body data: more body is left.
  bool WantsData() const { return state_ == State::kData && remaining_ > 0; }
  // Data bytes taken so far.
  uint64_t DataBytes() const { return data_bytes_; }

 private:
  enum class State : uint8_t {
    kData,           // remaining_ bytes of data (Content-Length or a chunk)
    kSize,           // first hex digit of a chunk-size
    kSizeDigits,     // further hex digits
    kSizeSpace,      // white space after the size, before ";"
    kExtension,      // chunk-ext, up to CR
    kSizeLf,         // LF after the size line
    kDataCr,         // CR after chunk-data
    kDataLf,         // LF after chunk-data
    kTrailerStart,   // start of a trailer line or of the final CRLF
    kTrailerLine,    // inside a trailer field line
    kTrailerLf,      // LF after a trailer field line
    kEndLf,          // LF of the final CRLF
    kDone,
    kError,
  };

  BodyStep fail(BodyStep step, ReadError error);

  State state_;
  bool chunked_;
  uint64_t remaining_ = 0;
  uint64_t data_bytes_ = 0;
  size_t line_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  ReadError error_ = ReadError::kNone;
};

}  // namespace http

#endif  // HTTP_CORE_BODY_H_
