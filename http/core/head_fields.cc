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
  for (;;) {
    const size_t comma = value.find(',');
    each(TrimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

struct Length {
  bool Present = false;
  uint64_t Value = 0;
  ReadError Error = ReadError::kNone;
};

// Content-Length = 1*DIGIT
// A list of equal values ("5, 5"), or several fields that agree, stand for
// one value; anything else could be read two ways and is refused.
void addLength(std::string_view value, Length& length) {
  forEachElement(value, [&](std::string_view element) {
    if (length.Error != ReadError::kNone) return;
    if (element.empty()) {
      length.Error = ReadError::kBadContentLength;
      return;
    }
    uint64_t n = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const char c : element) {
      if (c < '0' || c > '9') {
        length.Error = ReadError::kBadContentLength;
        return;
      }
      const auto digit = static_cast<uint64_t>(c - '0');
      if (n > (kMax - digit) / 10) {
        length.Error = ReadError::kBadContentLength;
        return;
      }
      n = n * 10 + digit;
    }
    if (length.Present && n != length.Value) {
      length.Error = ReadError::kContentLengthMismatch;
      return;
    }
    length.Present = true;
    length.Value = n;
  });
}

struct Codings {
  bool Present = false;
  int Chunked = 0;
  bool Unsupported = false;
  bool Malformed = false;
};

// Transfer-Encoding = #transfer-coding
// transfer-coding = token *( OWS ";" OWS transfer-parameter )
// Only a bare "chunked" is supported.
void addCodings(std::string_view value, Codings& codings) {
  codings.Present = true;
  forEachElement(value, [&](std::string_view element) {
    if (element.empty()) return;
    const size_t semicolon = element.find(';');
    const std::string_view name = TrimOws(element.substr(0, semicolon));
    if (!IsToken(name)) {
      codings.Malformed = true;
    } else if (semicolon == std::string_view::npos &&
               EqualsIgnoreCase(name, "chunked")) {
      ++codings.Chunked;
    } else {
      codings.Unsupported = true;
    }
  });
}

}  // namespace

ReadError CompleteHead(Request& request, TargetForm form) {
  std::string_view host;
  int hosts = 0;
  Length length;
  Codings codings;
  bool expect_continue = false;
  bool expect_other = false;
  bool close = false;
  bool keep_alive = false;

  for (const FieldView& field : request.Fields) {
    const std::string_view name = field.Name;
    const std::string_view value = field.Value;
    if (EqualsIgnoreCase(name, "host")) {
      host = field.Value;
      ++hosts;
    } else if (EqualsIgnoreCase(name, "content-length")) {
      addLength(value, length);
    } else if (EqualsIgnoreCase(name, "transfer-encoding")) {
      addCodings(value, codings);
    } else if (EqualsIgnoreCase(name, "expect")) {
      if (EqualsIgnoreCase(value, "100-continue")) {
        expect_continue = true;
      } else {
        expect_other = true;
      }
    } else if (EqualsIgnoreCase(name, "connection")) {
      forEachElement(value, [&](std::string_view option) {
        if (EqualsIgnoreCase(option, "close")) close = true;
        if (EqualsIgnoreCase(option, "keep-alive")) keep_alive = true;
      });
    }
  }

  const bool http11 = request.AtLeast(1, 1);
  if (hosts > 1) return ReadError::kManyHosts;
  if (hosts == 0 && http11) return ReadError::kMissingHost;
  if (hosts == 1 && !IsValidHost(host)) return ReadError::kBadHost;
  // An absolute-form target names the host itself; the reader has set it.
  if (form != TargetForm::kAbsolute) {
    request.Host = host;
  }

  if (length.Error != ReadError::kNone) return length.Error;
  if (codings.Present) {
    if (length.Present) return ReadError::kLengthWithTransferEncoding;
    if (!http11) return ReadError::kTransferEncodingInHttp10;
    if (codings.Malformed) return ReadError::kBadTransferEncoding;
    if (codings.Unsupported) return ReadError::kUnsupportedCoding;
    if (codings.Chunked != 1) return ReadError::kBadTransferEncoding;
  }
  if (expect_other) return ReadError::kExpectation;

  if (codings.Present) {
    request.Framing = BodyFraming::kChunked;
  } else if (length.Value > 0) {
    request.Framing = BodyFraming::kLength;
    request.ContentLength = length.Value;
  } else {
    request.Framing = BodyFraming::kNone;
  }
  request.ExpectContinue = expect_continue && http11;
  request.KeepAlive = !close && (http11 || keep_alive);
  return ReadError::kNone;
}

}  // namespace http
