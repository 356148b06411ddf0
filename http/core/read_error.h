#ifndef HTTP_CORE_READ_ERROR_H_
#define HTTP_CORE_READ_ERROR_H_

#include <cstdint>
#include <string_view>

namespace http {

// Why a request could not be read. Each reason maps to the status the server
// answers with (StatusOf) and to a short message (ToString); after any of them
// the connection is closed.
enum class ReadError : uint8_t {
  kNone,
  // 400 Bad Request.
  kBadLineEnd,          // a CR not followed by LF
  kBadRequestLine,      // not method SP request-target SP HTTP-version
  kBadMethod,           // the method is not a token
  kBadVersion,          // not "HTTP/" DIGIT "." DIGIT
  kAsteriskNotOptions,  // "*" with a method other than OPTIONS
  kBadTarget,           // no known request-target form, or a bad authority
  kControlInTarget,     // a control byte in the request-target
  kBadEscape,           // "%" not followed by two hex digits in the path
  kBadFieldLine,        // a field line without ":"
  kBadFieldName,        // empty, not a token, or white space before ":"
  kBadFieldValue,       // a control byte other than HTAB in a value
  kObsFold,             // a field line continued on the next line
  kMissingHost,         // an HTTP/1.1 request without Host
  kManyHosts,           // more than one Host field
  kBadHost,             // Host is not uri-host [":" port]
  kBadContentLength,    // not digits only, or too large
  kContentLengthMismatch,         // Content-Length values that differ
  kLengthWithTransferEncoding,    // both Content-Length and Transfer-Encoding
  kTransferEncodingInHttp10,      // Transfer-Encoding in an HTTP/1.0 request
  kBadTransferEncoding,           // malformed, empty, or chunked twice
  kBadChunkSize,        // a chunk-size that is not hex digits
  kChunkSizeOverflow,   // a chunk-size beyond 64 bits
  kChunkLineTooLong,    // a chunk-size line with a long extension
  kBadChunkLine,        // bad bytes or line end in a chunk-size line
  kBadChunkEnd,         // chunk-data not followed by CRLF
  kBadTrailer,          // bad bytes or line end in the trailer section
  kTrailerTooLarge,     // the trailer section is over its limit
  // 417 Expectation Failed.
  kExpectation,         // an Expect other than "100-continue"
  // 431 Request Header Fields Too Large.
  kHeadTooLarge,        // the head is over RequestReader::kMaxHeadBytes
  // 501 Not Implemented.
  kUnsupportedCoding,   // a transfer coding other than chunked
  // 505 HTTP Version Not Supported.
  kVersionNotSupported,  // a major version other than 1
};

// The status to answer with; 0 for kNone.
int StatusOf(ReadError error);
// A short lower-case message, for logs and tests.
std::string_view ToString(ReadError error);

}  // namespace http

#endif  // HTTP_CORE_READ_ERROR_H_
