#ifndef HTTP_CORE_REQUEST_READER_H_
#define HTTP_CORE_REQUEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/core/head_fields.h"
#include "http/core/read_error.h"
#include "http/core/request.h"

namespace http {

enum class ReadState : uint8_t { kNeedMore, kDone, kError };

struct ReadResult {
  ReadState State = ReadState::kNeedMore;
  ReadError Error = ReadError::kNone;  // when State is kError
  int Status = 0;                      // StatusOf(Error)
  // kDone: the length of the head, from the first byte of the input (empty
  // lines before the request line included) to the end of its blank line;
  // the rest of the input is the body or the next request. kError: how far
  // the input was read when the error was found. kNeedMore: 0, since none
  // of the input may be dropped yet.
  size_t Consumed = 0;
};

// Reads one request head from the connection's input as it grows. The
// caller keeps the input: each Feed gets all of it from the first byte of
// the head, the bytes of the last call and those that have come since. The
// reader holds only how far it has looked and what it found there, so a
// head not yet ended costs nothing beyond its bytes in the caller's buffer;
// each line is checked once, when its line end arrives, so the outcome and
// the byte at which it is reached depend only on the bytes, never on how
// they were split. The Request made when the head ends views the input:
// none of the head is copied.
class RequestReader {
 public:
  // The request line and the fields, line ends and the final blank line (and
  // any empty lines before the request line) included, may take this many
  // bytes; one more gives kHeadTooLarge.
  static constexpr size_t kMaxHeadBytes = 1048576 + 4096;
  static_assert(kMaxHeadBytes < UINT32_MAX);

  // Reads on in input. kNeedMore: the head has not ended, call again with
  // more. kDone: the head is complete, Take() it and drop Consumed bytes of
  // the input. kError: answer Status and close.
  // REQUIRES: input starts with the bytes given to the previous call.
  // Once kDone or kError, further calls repeat the result until Take().
  [[nodiscard]] ReadResult Feed(std::span<const char> input);

  // The request read, viewing the input of the last Feed (and this
  // reader, for a decoded path, until its next head is read).
  // REQUIRES: the last Feed returned kDone.
  // Makes the reader ready for the next head, whose input starts after the
  // Consumed bytes of this one.
  Request Take();

  // Frees what the reader holds on the heap (a decoded path).
  // REQUIRES: no head is being read, nor a request of it in use.
  void ReleaseStorage() {
    if (decoded_path_.capacity() > std::string().capacity()) std::string().swap(decoded_path_);
  }

  // True once a byte of the next head (or an empty line before it) has been
  // fed; a close before that is a clean end of the connection.
  bool Started() const { return checked_ > 0; }

 private:
  enum class Phase : uint8_t { kRequestLine, kFields, kDone, kError };

  struct RequestLine;  // taken apart; defined where it is parsed
  // Take line apart into r, which is as made by default.
  static void parseRequestLine(std::string_view line, std::string& decoded, RequestLine& r);
  static void parseAnyRequestLine(std::string_view line, std::string& decoded, RequestLine& r);
  // The request line taken apart while one call reads it is kept for the
  // end of the head in that call, and made again from the input in a later
  // call, so that nothing of a head is held between calls.
  ReadResult takeLine(std::span<const char> input, size_t end, std::optional<RequestLine>& parsed);
  // Takes a whole well-formed field line at line_start_, within the first
  // limit bytes of input, in one pass; false, having taken nothing, for
  // any other line (one that is not whole yet among them).
  bool takeWellFormedField(std::span<const char> input, size_t limit);
  ReadResult completeHead(std::span<const char> input, size_t end, std::optional<RequestLine>& parsed);
  ReadResult finish(ReadState state, ReadError error, size_t consumed);

  // Offsets into a head, which never passes kMaxHeadBytes: 32 bits, so
  // that the reader an idle connection keeps stays small.
  using Offset = uint32_t;
  static Offset offset(size_t n) { return static_cast<Offset>(n); }

  Phase phase_ = Phase::kRequestLine;
  ReadResult result_;       // once kDone or kError
  Offset checked_ = 0;      // the input up to here has no line end unread
  Offset line_start_ = 0;   // where the line being read starts
  Offset request_line_ = 0;
  Offset request_line_end_ = 0;  // before its line end
  Offset fields_ = 0;            // where the first field line starts
  Offset field_count_ = 0;
  // What the fields taken so far said of how the request is read.
  HeadFields head_fields_;
  // The request once the head has ended.
  Request request_;
  // A path that percent-decoding changed, which request_ views.
  std::string decoded_path_;
};

// Reads one head from bytes in one piece; deterministic and without state,
// for tests and fuzzing. Head is set when Result.State is kDone; it views
// bytes, and Reader, which holds a decoded path.
struct HeadParse {
  ReadResult Result;
  Request Head;
  std::unique_ptr<RequestReader> Reader;
};
[[nodiscard]] HeadParse ParseHead(std::string_view bytes);

}  // namespace http

#endif  // HTTP_CORE_REQUEST_READER_H_
