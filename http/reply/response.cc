#include "http/reply/response.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <charconv>

#include "http/reply/sniff.h"
#include "http/core/status.h"
#include "http/core/token.h"

namespace http {
namespace {

// The CRs and LFs in s. One pass without a branch on any byte, so that
// the compiler can look at many at once.
size_t lineEndBytes(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += static_cast<size_t>(c == '\r') + static_cast<size_t>(c == '\n');
  return n;
}

// A field value may never end the line it stands on: each CR and LF in it
// goes out as a space.
void appendSanitised(std::string& out, std::string_view s) {
  for (const char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string hex(uint64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, res.ptr);
}

constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

//   status-code = 3DIGIT
// and a 1xx is an interim reply, never the one that answers a request.
bool isFinalStatus(int status) { return status >= 200 && status <= 999; }

// What takes the place of a reply whose status cannot be sent: the layer's
// 500 reply. Made once, read-only after, shared by every thread; the
// replies completed from it refer to its body.
const ResponseWriter& refusedReply() {
  static const ResponseWriter kReply = [] {
    ResponseWriter w;
    WriteErrorReply(w, kStatusInternalServerError);
    return w;
  }();
  return kReply;
}

// The content a status lets a reply carry.
enum class ContentRule {
  kAny,
  // 204 and 304: no content, and no field that would frame one (RFC 9110
  // §6.4.1, §8.6, §15.3.5, §15.4.5), so that the client, which reads no
  // content after them, finds the next reply where it begins. A 304 may
  // carry the Content-Length its 200 would have had (RFC 9110 §8.6), but
  // the layer cannot know it (what the handler wrote need not be that
  // representation), so it sends none.
  kNone,
  // 205: no content, said by "Content-Length: 0" (RFC 9110 §15.3.6).
  kEmpty,
};

ContentRule contentRuleOf(int status) {
  switch (status) {
    case 204:
    case 304:
      return ContentRule::kNone;
    case 205:
      return ContentRule::kEmpty;
    default:
      return ContentRule::kAny;
  }
}

// How a reply's content goes out and how the client finds its end.
struct Framing {
  std::span<const uint8_t> Content;  // what the reply carries (not sent for HEAD)
  bool NoContent = false;  // the status allows none: the head alone is the reply
  bool Length = false;     // Content-Length: Content.size()
  bool Chunked = false;    // Transfer-Encoding: chunked
  bool Bare = false;       // the content ends where the connection does
};

// The length framing: a body that fits the buffer gets its length (but a
// HEAD whose handler wrote nothing gets none, as the length of the GET is
// unknown); a longer one goes chunked to HTTP/1.1 and bare to HTTP/1.0.
Framing lengthFraming(int status, std::span<const uint8_t> body, bool fits, const ReplyContext& ctx) {
  Framing f;
  switch (contentRuleOf(status)) {
    case ContentRule::kNone:
      f.NoContent = true;
      return f;
    case ContentRule::kEmpty:
      body = {};
      fits = true;
      break;
    case ContentRule::kAny:
      break;
  }
  f.Content = body;
  if (fits) {
    f.Length = !(ctx.Head && body.empty());
  } else if (!ctx.Head) {
    f.Chunked = ctx.Http11;
    f.Bare = !ctx.Http11;
  }
  return f;
}

// Whether the connection stays open after the reply. HTTP/1.0 keeps it
// only for a reply whose end it can tell: one with a length, or one that
// has no content by its status.
bool keepsConnection(const Framing& f, const ReplyContext& ctx) {
  if (!ctx.KeepAlive || ctx.MustClose || f.Bare) return false;
  return ctx.Http11 || f.Length || f.NoContent;
}

// The fields of a reply as it goes out, viewing the handler's fields and
// the layer's own texts: completing a reply copies each field once, into
// its head.
using FieldOrder = boost::container::small_vector<FieldView, 16>;

// Room for a length in decimal.
using DecimalText = std::array<char, 24>;

std::string_view decimal(uint64_t n, DecimalText& text) {
  const auto res = std::to_chars(text.data(), text.data() + text.size(), n);
  return std::string_view(text.data(), res.ptr);
}

// Adds the fields the layer sets: a sniffed type and the date unless the
// handler set them, the framing and the persistence. The length's text is
// kept in length.
void addLayerFields(FieldOrder& fields, const Headers& given, const Framing& f, bool keep, const ReplyContext& ctx,
                    DecimalText& length) {
  if (!f.Content.empty() && !given.Has("Content-Type")) {
    const auto sniffed = f.Content.first(std::min<size_t>(f.Content.size(), 512));
    fields.push_back({"Content-Type", DetectContentType(sniffed)});
  }
  if (!given.Has("Date")) fields.push_back({"Date", ctx.Date});
  if (f.Length) fields.push_back({"Content-Length", decimal(f.Content.size(), length)});
  if (f.Chunked) fields.push_back({"Transfer-Encoding", "chunked"});
  if (keep && !ctx.Http11) fields.push_back({"Connection", "keep-alive"});
  if (!keep) fields.push_back({"Connection", "close"});
}

// The handler's fields, less those the layer decides.
void addHandlerFields(FieldOrder& fields, const Headers& given) {
  for (const Field& f : given.Fields()) {
    if (EqualsIgnoreCase(f.Name, "Content-Length") || EqualsIgnoreCase(f.Name, "Transfer-Encoding") ||
        EqualsIgnoreCase(f.Name, "Connection")) {
      continue;
    }
    fields.push_back({f.Name, f.Value});
  }
}

// Sorts the fields by name, stably, so that a handler's repeated fields
// keep their order: by insertion for the few fields of most replies, which
// needs no buffer.
void sortByName(FieldOrder& fields) {
  const auto byName = [](const FieldView& a, const FieldView& b) { return a.Name < b.Name; };
  if (fields.size() > 32) {
    std::stable_sort(fields.begin(), fields.end(), byName);
    return;
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    const FieldView f = fields[i];
    size_t j = i;
    for (; j > 0 && byName(f, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
}

//   status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF
//   head        = status-line *( field-line CRLF ) CRLF
// sanitise: each field's name and value with its CRs and LFs made spaces.
void appendHead(std::string& out, int status, const FieldOrder& fields, bool sanitise) {
  const std::string_view reason = ReasonPhrase(status);
  size_t size = std::string_view("HTTP/1.1 000 \r\n\r\n").size() + reason.size();
  for (const FieldView& f : fields) size += f.Name.size() + f.Value.size() + 4;
  out.reserve(size);
  out += "HTTP/1.1 ";
  DecimalText code;
  out += decimal(static_cast<uint64_t>(status), code);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const FieldView& f : fields) {
    if (sanitise) {
      appendSanitised(out, f.Name);
      out += ": ";
      appendSanitised(out, f.Value);
    } else {
      out += f.Name;
      out += ": ";
      out += f.Value;
    }
    out += "\r\n";
  }
  out += "\r\n";
}

// Writes the head into out, empty till now. The fields are copied as they
// are, and the head is looked through once for line ends of theirs, which
// most never hold; only one that does is written again, sanitised.
void writeHead(std::string& out, int status, const FieldOrder& fields) {
  appendHead(out, status, fields, false);
  // The layer's own: a CR and an LF after the status line, each field and
  // the blank line.
  if (lineEndBytes(out) == 2 * (fields.size() + 2)) return;
  out.clear();
  appendHead(out, status, fields, true);
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.Name, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.Name, name)) return f.Value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.Name, name); });
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0 && !head_fixed_) status_ = status;
}

bool ResponseWriter::Write(std::span<const uint8_t> bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  if (!head_fixed_ && body_.size() > kBufferSize) {
    // The buffer would flush here: the head goes out as it stands now.
    head_fixed_ = true;
    fixed_headers_ = live_headers_;
    if (status_ == 0) status_ = 200;
  }
  return true;
}

bool ResponseWriter::Write(std::string_view text) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ReplyContext ContextOf(const Request& req, bool must_close, std::string_view date) {
  return ReplyContext{.Head = req.Method == "HEAD",
                      .Http11 = req.AtLeast(1, 1),
                      .KeepAlive = req.KeepAlive,
                      .MustClose = must_close,
                      .Date = date};
}

OutgoingReply Complete(const ResponseWriter& w, const ReplyContext& ctx) {
  const int status = w.Status();
  if (!isFinalStatus(status)) {
    OutgoingReply out = Complete(refusedReply(), ctx);
    out.RefusedStatus = status;
    return out;
  }
  const Headers& given = w.FinalHeaders();
  const Framing framing = lengthFraming(status, w.Body(), !w.HeadFixed(), ctx);
  const bool keep = keepsConnection(framing, ctx);
  FieldOrder fields;
  addHandlerFields(fields, given);
  DecimalText length;
  addLayerFields(fields, given, framing, keep, ctx, length);
  sortByName(fields);

  OutgoingReply out;
  out.Close = !keep;
  writeHead(out.Head, status, fields);
  if (!ctx.Head && !framing.Content.empty()) {
    out.Body = framing.Content;
    if (framing.Chunked) {
      out.ChunkPrefix = hex(framing.Content.size()) + "\r\n";
      out.ChunkSuffix = kLastChunk;
    }
  }
  return out;
}

void WriteErrorReply(ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  DecimalText code;
  std::string body(decimal(static_cast<uint64_t>(status), code));
  body += ' ';
  body += ReasonPhrase(status);
  (void)w.Write(body);
}

}  // namespace http
