/*
 * Collects the header fields that settle a request's host, body framing and persistence, then
 * judges them together. Take runs once per field and only records what it saw in members; it
 * refuses nothing itself. Apply runs after the last field, checks the combinations in a fixed
 * order and returns the first error, or fills in the request. Splitting the work this way lets
 * rules that span several fields hold in whatever order the fields came.
 */
#include "http/core/head_fields.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "http/core/token.h"

namespace http {
namespace {

// Calls each(element) for every element of a comma-separated list value,
// with OWS trimmed; empty elements are passed on as empty.
template <typename Each>
void forEachElement(std::string_view value, Each each) {
  // An empty value still yields one empty element, and "5," yields "5" and then an empty one.
  for (;;) {
    const size_t comma = value.find(',');
    each(TrimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Content-Length = 1*DIGIT
// A list of equal values ("5, 5"), or several fields that agree, stand for
// one value; anything else could be read two ways and is refused.
void addLength(std::string_view value, bool& present, uint64_t& length, ReadError& error) {
  forEachElement(value, [&](std::string_view element) {
    // The first error sticks, across later elements and later fields, because the caller passes in
    // members.
    if (error != ReadError::kNone) return;
    if (element.empty()) {
      error = ReadError::kBadContentLength;
      return;
    }
    uint64_t n = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const char c : element) {
      if (!IsDigit(c)) {
        error = ReadError::kBadContentLength;
        return;
      }
      const auto digit = static_cast<uint64_t>(c - '0');
      // Rearranged from n * 10 + digit > kMax so that the test itself cannot wrap. With n =
      // 1844674407370955161 a digit 5 reaches exactly the maximum and passes, while 6 is refused.
      if (n > (kMax - digit) / 10) {
        error = ReadError::kBadContentLength;
        return;
      }
      n = n * 10 + digit;
    }
    // Numbers are compared, not text, so "5, 05" agrees and "5, 6" does not.
    if (present && n != length) {
      error = ReadError::kContentLengthMismatch;
      return;
    }
    present = true;
    length = n;
  });
}

}  // namespace

void HeadFields::Take(std::string_view name, std::string_view value, uint32_t value_at) {
  // The names looked for differ in length: one comparison at most.
  switch (name.size()) {
    case 4:
      if (EqualsIgnoreCase(name, "host")) {
        // Stops at 2, since Apply only tells none, one and several apart.
        if (hosts_ < 2) ++hosts_;
        if (hosts_ == 1) {
          // Kept as an offset, not a view: Apply resolves it against the input it is given, so
          // value_at must count from the start of that span.
          host_at_ = value_at;
          host_size_ = static_cast<uint32_t>(value.size());
        }
      }
      return;
    case 14:
      if (EqualsIgnoreCase(name, "content-length")) addLength(value, has_length_, length_, length_error_);
      return;
    case 17:
      if (!EqualsIgnoreCase(name, "transfer-encoding")) return;
      // Transfer-Encoding = #transfer-coding
      // transfer-coding = token *( OWS ";" OWS transfer-parameter )
      // Only a bare "chunked" is supported.
      has_codings_ = true;
      forEachElement(value, [&](std::string_view element) {
        // Skipped here, unlike in Content-Length. A value of only commas still sets has_codings_
        // and is refused in Apply because chunked_ stays 0.
        if (element.empty()) return;
        const size_t semicolon = element.find(';');
        const std::string_view coding = TrimOws(element.substr(0, semicolon));
        if (!IsToken(coding)) {
          malformed_coding_ = true;
        } else if (semicolon == std::string_view::npos && EqualsIgnoreCase(coding, "chunked")) {
          if (chunked_ < 2) ++chunked_;
        } else {
          // Also reached by "chunked" with a parameter, such as "chunked;a=1".
          unsupported_coding_ = true;
        }
      });
      return;
    case 6:
      if (!EqualsIgnoreCase(name, "expect")) return;
      // The whole value is compared, so a list that contains 100-continue counts as something
      // else.
      if (EqualsIgnoreCase(value, "100-continue")) {
        expect_continue_ = true;
      } else {
        expect_other_ = true;
      }
      return;
    case 10:
      if (!EqualsIgnoreCase(name, "connection")) return;
      forEachElement(value, [&](std::string_view option) {
        if (EqualsIgnoreCase(option, "close")) close_ = true;
        if (EqualsIgnoreCase(option, "keep-alive")) keep_alive_ = true;
      });
      return;
    default:
      return;
  }
}

// On an error the request may already be partly changed, as Host is set before the framing checks.
ReadError HeadFields::Apply(Request& request, TargetForm form, std::span<const char> input) const {
  const bool http11 = request.AtLeast(1, 1);
  const std::string_view host = hosts_ == 1 ? std::string_view(input.data() + host_at_, host_size_) : "";
  if (hosts_ > 1) return ReadError::kManyHosts;
  if (hosts_ == 0 && http11) return ReadError::kMissingHost;
  if (hosts_ == 1 && !IsValidHost(host)) return ReadError::kBadHost;
  // An absolute-form target names the host itself; the reader has set it.
  if (form != TargetForm::kAbsolute) request.Host = host;

  if (length_error_ != ReadError::kNone) return length_error_;
  if (has_codings_) {
    // Two statements of the body's length could be read two ways, so the pair is refused even when
    // the length is 0.
    if (has_length_) return ReadError::kLengthWithTransferEncoding;
    if (!http11) return ReadError::kTransferEncodingInHttp10;
    if (malformed_coding_) return ReadError::kBadTransferEncoding;
    if (unsupported_coding_) return ReadError::kUnsupportedCoding;
    if (chunked_ != 1) return ReadError::kBadTransferEncoding;
  }
  if (expect_other_) return ReadError::kExpectation;

  if (has_codings_) {
    request.Framing = BodyFraming::kChunked;
  } else if (length_ > 0) {
    request.Framing = BodyFraming::kLength;
    request.ContentLength = length_;
  } else {
    // A Content-Length of 0 ends up here too, the same as no length at all.
    request.Framing = BodyFraming::kNone;
  }
  request.ExpectContinue = expect_continue_ && http11;
  // HTTP/1.1 persists unless told to close, and 1.0 only when asked to keep alive. If both options
  // were sent, close wins.
  request.KeepAlive = !close_ && (http11 || keep_alive_);
  return ReadError::kNone;
}

}  // namespace http
