#include "http/request_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/head_fields.h"
#include "http/token.h"

namespace http {
namespace {

// A line buffer grown past this for a long line is given back afterwards,
// so that an idle connection holds little.
constexpr size_t kKeptLineCapacity = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

ReadResult done(ReadState state, size_t consumed) {
  return {.State = state, .Consumed = consumed};
}

}  // namespace

ReadResult RequestReader::Feed(std::span<const char> bytes) {
  if (phase_ == Phase::kDone) return done(ReadState::kDone, 0);
  if (phase_ == Phase::kError) {
    return {ReadState::kError, error_, StatusOf(error_), 0};
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Look for the line end only as far as the limit allows, so that the
    // limit falls on the same byte however the input is split.
    const size_t left = bytes.size() - pos;
    const size_t window = std::min(left, kMaxHeadBytes - head_bytes_);
    const char* start = bytes.data() + pos;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', window));
    if (lf == nullptr) {
      if (window < left) return fail(ReadError::kHeadTooLarge, pos + window);
      line_.append(start, window);
      head_bytes_ += window;
      return done(ReadState::kNeedMore, bytes.size());
    }
    const auto length = static_cast<size_t>(lf - start);
    head_bytes_ += length + 1;
    pos += length + 1;
    std::string_view line(start, length);
    if (!line_.empty()) {
      line_.append(start, length);
      line = line_;
    }
    const ReadResult result = takeLine(line, pos);
    line_.clear();
    if (result.State != ReadState::kNeedMore) return result;
  }
  return done(ReadState::kNeedMore, bytes.size());
}

Request RequestReader::Take() {
  Request request = std::move(request_);
  request_ = Request();
  phase_ = Phase::kRequestLine;
  error_ = ReadError::kNone;
  head_bytes_ = 0;
  form_ = TargetForm::kOrigin;
  if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
  return request;
}

// A line ends with CRLF or with a bare LF; a CR anywhere else is refused.
ReadResult RequestReader::takeLine(std::string_view line, size_t consumed) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) {
    return fail(ReadError::kBadLineEnd, consumed);
  }
  ReadError error = ReadError::kNone;
  if (phase_ == Phase::kRequestLine) {
    // Empty lines before the request line are skipped (they still count
    // towards the head limit).
    if (line.empty()) return done(ReadState::kNeedMore, consumed);
    error = readRequestLine(line);
    phase_ = Phase::kFields;
  } else if (line.empty()) {
    error = CompleteHead(request_, form_);
    if (error == ReadError::kNone) {
      phase_ = Phase::kDone;
      if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
      return done(ReadState::kDone, consumed);
    }
  } else if (line[0] == ' ' || line[0] == '\t') {
    // obs-fold = OWS CRLF RWS, or white space before the first field.
    error = ReadError::kObsFold;
  } else {
    error = readFieldLine(line);
  }
  if (error != ReadError::kNone) return fail(error, consumed);
  return done(ReadState::kNeedMore, consumed);
}

// request-line = method SP request-target SP HTTP-version
// method       = token
// HTTP-version = "HTTP/" DIGIT "." DIGIT
ReadError RequestReader::readRequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) {
    return ReadError::kBadRequestLine;
  }
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) {
    return ReadError::kBadRequestLine;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version.find(' ') != std::string_view::npos) {
    return ReadError::kBadRequestLine;
  }
  if (!IsToken(method)) return ReadError::kBadMethod;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      !isDigit(version[5]) || version[6] != '.' || !isDigit(version[7])) {
    return ReadError::kBadVersion;
  }
  // Before the version: the HTTP/2 preface "PRI * HTTP/2.0" gets this too.
  if (target == "*" && method != "OPTIONS") {
    return ReadError::kAsteriskNotOptions;
  }
  if (version[5] != '1') return ReadError::kVersionNotSupported;

  TargetResult parsed = ParseTarget(method, target);
  if (parsed.Error != ReadError::kNone) return parsed.Error;
  request_.Method = std::string(method);
  request_.Target = std::string(target);
  request_.Path = std::move(parsed.Target.Path);
  request_.RawQuery = std::move(parsed.Target.RawQuery);
  request_.HasQuery = parsed.Target.HasQuery;
  request_.Major = 1;
  request_.Minor = version[7] - '0';
  form_ = parsed.Target.Form;
  if (form_ == TargetForm::kAbsolute) {
    request_.Host = std::move(parsed.Target.Authority);
  }
  return ReadError::kNone;
}

// field-line  = field-name ":" OWS field-value OWS
// field-name  = token
// field-value = *( field-vchar / SP / HTAB ), field-vchar = VCHAR / obs-text
ReadError RequestReader::readFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return ReadError::kBadFieldLine;
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return ReadError::kBadFieldName;
  const std::string_view value = TrimOws(line.substr(colon + 1));
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return ReadError::kBadFieldValue;
    }
  }
  request_.Fields.push_back(Field{std::string(name), std::string(value)});
  return ReadError::kNone;
}

ReadResult RequestReader::fail(ReadError error, size_t consumed) {
  phase_ = Phase::kError;
  error_ = error;
  std::string().swap(line_);
  request_ = Request();
  return {ReadState::kError, error, StatusOf(error), consumed};
}

HeadParse ParseHead(std::string_view bytes) {
  RequestReader reader;
  HeadParse parse;
  parse.Result = reader.Feed(std::span<const char>(bytes.data(), bytes.size()));
  if (parse.Result.State == ReadState::kDone) parse.Head = reader.Take();
  return parse;
}

}  // namespace http
