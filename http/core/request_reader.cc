#include "http/core/request_reader.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "http/core/head_fields.h"
#include "http/core/target.h"
#include "http/core/token.h"

namespace http {
namespace {

std::string_view slice(std::span<const char> input, size_t from, size_t to) {
  return std::string_view(input.data() + from, to - from);
}

}  // namespace

struct RequestReader::RequestLine {
  ReadError Error = ReadError::kNone;
  std::string_view Method;
  std::string_view Target;
  int Minor = 0;
  RequestTarget Parsed;  // when Error is kNone
};

// request-line = method SP request-target SP HTTP-version
// method       = token
// HTTP-version = "HTTP/" DIGIT "." DIGIT
void RequestReader::parseRequestLine(std::string_view line, std::string& decoded, RequestLine& r) {
  // The usual line, a token, SP, a target that is not "*", SP and
  // "HTTP/1." DIGIT, is taken in one pass over the method and one over the
  // target. Any other line, or a target that is refused, goes the long
  // way, which finds the error that line deserves.
  size_t sp1 = 0;
  while (sp1 < line.size() && kTokenChars[static_cast<unsigned char>(line[sp1])]) ++sp1;
  constexpr std::string_view kVersion = " HTTP/1.";
  constexpr size_t kVersionBytes = kVersion.size() + 1;
  if (sp1 > 0 && sp1 < line.size() && line[sp1] == ' ' && line.size() >= sp1 + 2 + kVersionBytes) {
    const size_t version = line.size() - kVersionBytes;
    const std::string_view target = line.substr(sp1 + 1, version - sp1 - 1);
    if (line.substr(version, kVersion.size()) == kVersion && IsDigit(line.back()) && target != "*") {
      const std::string_view method = line.substr(0, sp1);
      const TargetResult parsed = ParseTarget(method, target, decoded);
      if (parsed.Error == ReadError::kNone) {
        r.Method = method;
        r.Target = target;
        r.Parsed = parsed.Target;
        r.Minor = line.back() - '0';
        return;
      }
    }
  }
  parseAnyRequestLine(line, decoded, r);
}

void RequestReader::parseAnyRequestLine(std::string_view line, std::string& decoded, RequestLine& r) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) {
    r.Error = ReadError::kBadRequestLine;
    return;
  }
  r.Method = line.substr(0, sp1);
  r.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version.find(' ') != std::string_view::npos) {
    r.Error = ReadError::kBadRequestLine;
  } else if (!IsToken(r.Method)) {
    r.Error = ReadError::kBadMethod;
  } else if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) ||
             version[6] != '.' || !IsDigit(version[7])) {
    r.Error = ReadError::kBadVersion;
  } else if (r.Target == "*" && r.Method != "OPTIONS") {
    // Before the version: the HTTP/2 preface "PRI * HTTP/2.0" gets this too.
    r.Error = ReadError::kAsteriskNotOptions;
  } else if (version[5] != '1') {
    r.Error = ReadError::kVersionNotSupported;
  } else {
    TargetResult parsed = ParseTarget(r.Method, r.Target, decoded);
    r.Error = parsed.Error;
    r.Parsed = parsed.Target;
    r.Minor = version[7] - '0';
  }
}

namespace {

// field-line  = field-name ":" OWS field-value OWS
// field-name  = token
// field-value = *( field-vchar / SP / HTAB ), field-vchar = VCHAR / obs-text
struct FieldLine {
  ReadError Error = ReadError::kNone;
  std::string_view Name;
  std::string_view Value;
};

// The name and the value of a line that holds a ':'.
FieldLine splitFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  return {ReadError::kNone, line.substr(0, colon), TrimOws(line.substr(colon + 1))};
}

// field-vchar / SP / HTAB for every byte: anything but a control byte.
constexpr std::array<bool, 256> kValueChars = [] {
  std::array<bool, 256> chars{};
  for (size_t b = 0; b < chars.size(); ++b) chars[b] = !IsControl(static_cast<unsigned char>(b)) || b == '\t';
  return chars;
}();

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

// Nonzero when a byte of the word w is a control byte (a tab, a value
// byte, is one too); zero only when none is.
constexpr uint64_t suspectWord(uint64_t w) {
  const uint64_t del = w ^ (kOnes * 0x7F);
  return ((w - kOnes * 0x20) & ~w & kHighs) | ((del - kOnes) & ~del & kHighs);
}

// The word test is IsControl eight bytes at a time: a word of one control
// byte among others is suspect, and one of value bytes alone is not.
static_assert([] {
  for (uint64_t b = 0; b < 256; ++b) {
    const bool control = IsControl(static_cast<unsigned char>(b));
    if (control != (suspectWord(kOnes * b) != 0)) return false;
    if (control && suspectWord(((kOnes * 'a') & ~uint64_t{0xFF}) | b) == 0) return false;
  }
  return true;
}());

// True when every byte of s is a value byte. Eight bytes are looked at a
// time, and a suspect value is then looked at byte by byte.
bool allValueChars(std::string_view s) {
  const auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, s.data() + at, sizeof w);
    return w;
  };
  uint64_t found = 0;
  if (s.size() >= 8) {
    size_t at = 0;
    for (; at + 8 <= s.size(); at += 8) found |= suspectWord(word(at));
    // The last bytes, in a word that overlaps the one before.
    if (at < s.size()) found |= suspectWord(word(s.size() - 8));
  } else {
    uint64_t w = kOnes * 'a';
    std::memcpy(&w, s.data(), s.size());
    found = suspectWord(w);
  }
  if (found == 0) return true;
  for (const char c : s) {
    if (!kValueChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

FieldLine readFieldLine(std::string_view line) {
  if (line.find(':') == std::string_view::npos) return {ReadError::kBadFieldLine, {}, {}};
  FieldLine field = splitFieldLine(line);
  if (!IsToken(field.Name)) {
    field.Error = ReadError::kBadFieldName;
    return field;
  }
  for (const char c : field.Value) {
    if (!kValueChars[static_cast<unsigned char>(c)]) {
      field.Error = ReadError::kBadFieldValue;
      break;
    }
  }
  return field;
}

// A line ends with CRLF or with a bare LF; the line without its line end.
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ReadResult RequestReader::Feed(std::span<const char> input) {
  if (phase_ == Phase::kDone || phase_ == Phase::kError) return result_;
  assert(input.size() >= checked_ && "the input must hold all that was fed before");
  // Look for line ends only as far as the limit allows, so that the limit
  // falls on the same byte however the input is split.
  const size_t limit = std::min(input.size(), kMaxHeadBytes);
  std::optional<RequestLine> parsed;
  while (checked_ < limit) {
    // Most lines of a head are well-formed fields: each is taken in one
    // pass over its bytes. Any other line, or one not whole yet, is looked
    // for the usual way, its line end first.
    if (phase_ == Phase::kFields && checked_ == line_start_ && takeWellFormedField(input, limit)) continue;
    const char* from = input.data() + checked_;
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', limit - checked_));
    if (lf == nullptr) {
      checked_ = offset(limit);
      break;
    }
    const auto end = static_cast<size_t>(lf - input.data());
    checked_ = offset(end + 1);
    const ReadResult result = takeLine(input, end, parsed);
    if (result.State != ReadState::kNeedMore) return result;
    line_start_ = checked_;
  }
  if (input.size() > kMaxHeadBytes) {
    return finish(ReadState::kError, ReadError::kHeadTooLarge, kMaxHeadBytes);
  }
  return {};
}

bool RequestReader::takeWellFormedField(std::span<const char> input, size_t limit) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(input[i]); };
  const size_t start = line_start_;
  size_t at = start;
  while (at < limit && kTokenChars[byte(at)]) ++at;
  if (at == start || at == limit || input[at] != ':') return false;
  const size_t colon = at++;
  // The line's end: its LF, after a CR, which no value holds, or bare.
  const auto* found = static_cast<const char*>(std::memchr(input.data() + at, '\n', limit - at));
  if (found == nullptr) return false;
  const auto lf = static_cast<size_t>(found - input.data());
  const size_t end = lf > at && input[lf - 1] == '\r' ? lf - 1 : lf;
  if (!allValueChars(slice(input, at, end))) return false;
  ++field_count_;
  const std::string_view value = TrimOws(slice(input, colon + 1, end));
  head_fields_.Take(slice(input, start, colon), value, offset(static_cast<size_t>(value.data() - input.data())));
  checked_ = line_start_ = offset(lf + 1);
  return true;
}

// Checks the line from line_start_ to the line feed at end.
ReadResult RequestReader::takeLine(std::span<const char> input, size_t end,
                                   std::optional<RequestLine>& parsed) {
  const std::string_view line = withoutLineEnd(slice(input, line_start_, end));
  ReadError error = ReadError::kNone;
  if (phase_ == Phase::kRequestLine) {
    // Empty lines before the request line are skipped (they still count
    // towards the head limit).
    if (line.empty()) return {};
    parseRequestLine(line, decoded_path_, parsed.emplace());
    error = parsed->Error;
    request_line_ = line_start_;
    request_line_end_ = offset(line_start_ + line.size());
    fields_ = offset(end + 1);
    phase_ = Phase::kFields;
  } else if (line.empty()) {
    return completeHead(input, end, parsed);
  } else if (line[0] == ' ' || line[0] == '\t') {
    // obs-fold = OWS CRLF RWS, or white space before the first field.
    error = ReadError::kObsFold;
  } else {
    const FieldLine field = readFieldLine(line);
    error = field.Error;
    ++field_count_;
    if (error == ReadError::kNone) {
      head_fields_.Take(field.Name, field.Value, offset(static_cast<size_t>(field.Value.data() - input.data())));
    }
  }
  if (error != ReadError::kNone) {
    // A CR anywhere but before the line feed is refused as such, whatever
    // else is wrong with the line. A field line with a CR is never valid,
    // so it is looked for only once the line is refused.
    if (line.find('\r') != std::string_view::npos) error = ReadError::kBadLineEnd;
    return finish(ReadState::kError, error, end + 1);
  }
  return {};
}

// The head's lines are all checked and its blank line ends at end: the
// request is made from them.
ReadResult RequestReader::completeHead(std::span<const char> input, size_t end,
                                       std::optional<RequestLine>& parsed) {
  if (!parsed) parseRequestLine(slice(input, request_line_, request_line_end_), decoded_path_, parsed.emplace());
  const RequestLine& line = *parsed;
  request_ = Request();
  Request& req = request_;
  req.Method = line.Method;
  req.Target = line.Target;
  req.Path = line.Parsed.Path;
  req.RawQuery = line.Parsed.RawQuery;
  req.HasQuery = line.Parsed.HasQuery;
  req.PathIsClean = line.Parsed.PathIsClean;
  req.Major = 1;
  req.Minor = line.Minor;
  if (line.Parsed.Form == TargetForm::kAbsolute) req.Host = line.Parsed.Authority;
  req.Fields = FieldList(slice(input, fields_, line_start_), field_count_);
  const ReadError error = head_fields_.Apply(req, line.Parsed.Form, input);
  if (error != ReadError::kNone) return finish(ReadState::kError, error, end + 1);
  return finish(ReadState::kDone, ReadError::kNone, end + 1);
}

ReadResult RequestReader::finish(ReadState state, ReadError error, size_t consumed) {
  phase_ = state == ReadState::kDone ? Phase::kDone : Phase::kError;
  result_ = {state, error, error == ReadError::kNone ? 0 : StatusOf(error), consumed};
  return result_;
}

Request RequestReader::Take() {
  phase_ = Phase::kRequestLine;
  result_ = {};
  checked_ = line_start_ = request_line_ = request_line_end_ = fields_ = 0;
  field_count_ = 0;
  head_fields_ = HeadFields();
  return request_;
}

HeadParse ParseHead(std::string_view bytes) {
  HeadParse parse;
  parse.Reader = std::make_unique<RequestReader>();
  parse.Result = parse.Reader->Feed(std::span<const char>(bytes.data(), bytes.size()));
  if (parse.Result.State == ReadState::kDone) parse.Head = parse.Reader->Take();
  return parse;
}

}  // namespace http
