#ifndef HTTP_CORE_HEAD_FIELDS_H_
#define HTTP_CORE_HEAD_FIELDS_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "http/core/read_error.h"
#include "http/core/request.h"
#include "http/core/target.h"

namespace http {

// What the fields that shape how a request is read (Host, Content-Length,
// Transfer-Encoding, Expect, Connection) say, gathered field by field as
// the reader takes each line, so that the head's fields are not gone
// through again at its end. The outcome does not depend on the order of
// the fields.
class HeadFields {
 public:
  // Takes a field whose value (white space around it removed) starts
  // value_at bytes into the head's input.
  void Take(std::string_view name, std::string_view value, uint32_t value_at);

  // Applies what the fields said to a request whose request line is read:
  // sets Host, Framing, ContentLength, ExpectContinue and KeepAlive, or
  // returns why the request must be refused. input: the head's input, which
  // the Host field's value is taken from.
  [[nodiscard]] ReadError Apply(Request& request, TargetForm form, std::span<const char> input) const;

 private:
  // Content-Length: the value all its elements agree on, or the error.
  uint64_t length_ = 0;
  ReadError length_error_ = ReadError::kNone;
  bool has_length_ = false;
  // Transfer-Encoding
  bool has_codings_ = false;
  bool unsupported_coding_ = false;
  bool malformed_coding_ = false;
  uint8_t chunked_ = 0;  // "chunked" codings, counted up to 2
  bool expect_continue_ = false;
  bool expect_other_ = false;
  bool close_ = false;
  bool keep_alive_ = false;
  uint8_t hosts_ = 0;  // Host fields, counted up to 2
  uint32_t host_at_ = 0;
  uint32_t host_size_ = 0;
};

}  // namespace http

#endif  // HTTP_CORE_HEAD_FIELDS_H_
