/*
 * Maps each ReadError to its status and message through one constant table. The enumerator's
 * number is the row index, so a lookup is a plain array access without a search. That holds only
 * while table and enum stay in step, which two static_asserts check at compile time: a new reason
 * needs its row at the same position.
 */
#include "http/core/read_error.h"

#include <cstddef>
#include <iterator>

namespace http {
namespace {

// Error is not needed for a lookup; it is there so that a row's position can be checked. Text
// views a string literal, so what ToString returns stays valid for the whole program.
struct ErrorInfo {
  ReadError Error;
  int Status;
  std::string_view Text;
};

// One row per ReadError, in declaration order.
constexpr ErrorInfo kErrors[] = {
    {ReadError::kNone, 0, "no error"},
    {ReadError::kBadLineEnd, 400, "CR not followed by LF"},
    {ReadError::kBadRequestLine, 400, "malformed request line"},
    {ReadError::kBadMethod, 400, "method is not a token"},
    {ReadError::kBadVersion, 400, "malformed HTTP version"},
    {ReadError::kAsteriskNotOptions, 400, "\"*\" target without OPTIONS"},
    {ReadError::kBadTarget, 400, "malformed request target"},
    {ReadError::kControlInTarget, 400, "control byte in request target"},
    {ReadError::kBadEscape, 400, "invalid percent escape in path"},
    {ReadError::kBadFieldLine, 400, "field line without colon"},
    {ReadError::kBadFieldName, 400, "invalid field name"},
    {ReadError::kBadFieldValue, 400, "invalid byte in field value"},
    {ReadError::kObsFold, 400, "obsolete line folding"},
    {ReadError::kMissingHost, 400, "missing Host field"},
    {ReadError::kManyHosts, 400, "more than one Host field"},
    {ReadError::kBadHost, 400, "malformed Host"},
    {ReadError::kBadContentLength, 400, "malformed Content-Length"},
    {ReadError::kContentLengthMismatch, 400, "differing Content-Length values"},
    {ReadError::kLengthWithTransferEncoding, 400,
     "Content-Length with Transfer-Encoding"},
    {ReadError::kTransferEncodingInHttp10, 400,
     "Transfer-Encoding in HTTP/1.0 request"},
    {ReadError::kBadTransferEncoding, 400, "malformed Transfer-Encoding"},
    {ReadError::kBadChunkSize, 400, "malformed chunk size"},
    {ReadError::kChunkSizeOverflow, 400, "chunk size too large"},
    {ReadError::kChunkLineTooLong, 400, "chunk size line too long"},
    {ReadError::kBadChunkLine, 400, "malformed chunk size line"},
    {ReadError::kBadChunkEnd, 400, "chunk data not followed by CRLF"},
    {ReadError::kBadTrailer, 400, "malformed trailer section"},
    {ReadError::kTrailerTooLarge, 400, "trailer section too large"},
    {ReadError::kExpectation, 417, "unsupported expectation"},
    {ReadError::kHeadTooLarge, 431, "request head too large"},
    {ReadError::kUnsupportedCoding, 501, "unsupported transfer coding"},
    {ReadError::kVersionNotSupported, 505, "unsupported HTTP major version"},
};

constexpr bool inDeclarationOrder() {
  for (size_t i = 0; i < std::size(kErrors); ++i) {
    // A row left out shifts those after it: without kBadLineEnd, index 1 would hold
    // kBadRequestLine, whose value is 2.
    if (static_cast<size_t>(kErrors[i].Error) != i) return false;
  }
  return true;
}
static_assert(inDeclarationOrder());
// The order check alone would pass if rows were missing at the end. This one ties the row count to
// the last enumerator, so a reason added after kVersionNotSupported must be named here instead.
static_assert(std::size(kErrors) ==
              static_cast<size_t>(ReadError::kVersionNotSupported) + 1);

}  // namespace

int StatusOf(ReadError error) {
  // The index is not range-checked: error must be a declared enumerator.
  return kErrors[static_cast<size_t>(error)].Status;
}

std::string_view ToString(ReadError error) {
  return kErrors[static_cast<size_t>(error)].Text;
}

}  // namespace http
