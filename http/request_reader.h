#ifndef HTTP_REQUEST_READER_H_
#define HTTP_REQUEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/read_error.h"
#include "http/request.h"
#include "http/target.h"

namespace http {

enum class ReadState : uint8_t { kNeedMore, kDone, kError };

struct ReadResult {
  ReadState State = ReadState::kNeedMore;
  ReadError Error = ReadError::kNone;  // when State is kError
  int Status = 0;                      // StatusOf(Error)
  // Bytes of the input that belong to the head. On kDone the rest of the
  // input is the body or the next request and is left to the caller.
  size_t Consumed = 0;
};

// Reads one request head from bytes that arrive in pieces of any size. The
// outcome, and the byte at which it is reached, depend only on the bytes and
// never on how they were split. It holds only the incomplete line and the
// fields read so far, and never consumes a byte after the head's blank line.
class RequestReader {
 public:
  // The request line and the fields, line ends and the final blank line (and
  // any empty lines before the request line) included, may take this many
  // bytes; one more gives kHeadTooLarge.
  static constexpr size_t kMaxHeadBytes = 1048576 + 4096;

  // Takes bytes of the head. kNeedMore: all of bytes were taken, send more.
  // kDone: the head is complete, Take() it. kError: answer Status and close.
  // Once kDone or kError, further calls repeat the result and take nothing
  // until Take().
  [[nodiscard]] ReadResult Feed(std::span<const char> bytes);

  // The request read. REQUIRES: the last Feed returned kDone.
  // Makes the reader ready for the next head and frees its buffers.
  Request Take();

  // True once a byte of the next head (or an empty line before it) is taken;
  // a close before that is a clean end of the connection.
  bool Started() const { return head_bytes_ > 0; }

 private:
  enum class Phase : uint8_t { kRequestLine, kFields, kDone, kError };

  ReadResult takeLine(std::string_view line, size_t consumed);
  ReadError readRequestLine(std::string_view line);
  ReadError readFieldLine(std::string_view line);
  ReadResult fail(ReadError error, size_t consumed);

  Phase phase_ = Phase::kRequestLine;
  ReadError error_ = ReadError::kNone;
  size_t head_bytes_ = 0;
  std::string line_;  // the incomplete line, line end not yet seen
  Request request_;
  TargetForm form_ = TargetForm::kOrigin;
};

// Reads one head from bytes in one piece; deterministic and without state,
// for tests and fuzzing. Head is set when Result.State is kDone.
struct HeadParse {
  ReadResult Result;
  Request Head;
};
[[nodiscard]] HeadParse ParseHead(std::string_view bytes);

}  // namespace http

#endif  // HTTP_REQUEST_READER_H_
