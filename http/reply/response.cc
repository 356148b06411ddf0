#include "http/reply/response.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <charconv>

#include "http/reply/sniff.h"
#include "http/core/status.h"
#include "http/core/token.h"

namespace http {
namespace {

// A field value may never end the line it stands on.
void appendSanitised(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string decimal(uint64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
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

using OwnFields = boost::container::small_vector<Field, 5>;

// The fields the layer adds: a sniffed type and the date unless the handler
// set them, the framing and the persistence.
OwnFields layerFields(const Headers& given, const Framing& f, bool keep, const ReplyContext& ctx) {
  OwnFields own;
  if (!f.Content.empty() && !given.Has("Content-Type")) {
    const auto sniffed = f.Content.first(std::min<size_t>(f.Content.size(), 512));
    own.push_back({"Content-Type", std::string(DetectContentType(sniffed))});
  }
  if (!given.Has("Date")) own.push_back({"Date", std::string(ctx.Date)});
  if (f.Length) own.push_back({"Content-Length", decimal(f.Content.size())});
  if (f.Chunked) own.push_back({"Transfer-Encoding", "chunked"});
  if (keep && !ctx.Http11) own.push_back({"Connection", "keep-alive"});
  if (!keep) own.push_back({"Connection", "close"});
  return own;
}

using FieldOrder = boost::container::small_vector<const Field*, 16>;

// The fields that go out: the handler's, less those the layer decides,
// then the layer's own, sorted by name (stable, so a handler's repeated
// fields keep their order).
FieldOrder outgoingFields(const Headers& given, const OwnFields& own) {
  FieldOrder fields;
  for (const Field& f : given.Fields()) {
    if (EqualsIgnoreCase(f.Name, "Content-Length") || EqualsIgnoreCase(f.Name, "Transfer-Encoding") ||
        EqualsIgnoreCase(f.Name, "Connection")) {
      continue;
    }
    fields.push_back(&f);
  }
  for (const Field& f : own) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field* a, const Field* b) { return a->Name < b->Name; });
  return fields;
}

//   status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF
//   head        = status-line *( field-line CRLF ) CRLF
void appendHead(std::string& out, int status, const FieldOrder& fields) {
  out.reserve(160);
  out += "HTTP/1.1 ";
  out += decimal(static_cast<uint64_t>(status));
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  for (const Field* f : fields) {
    appendSanitised(out, f->Name);
    out += ": ";
    appendSanitised(out, f->Value);
    out += "\r\n";
  }
  out += "\r\n";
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
  const OwnFields own = layerFields(given, framing, keep, ctx);

  OutgoingReply out;
  out.Close = !keep;
  appendHead(out.Head, status, outgoingFields(given, own));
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
  std::string body = decimal(static_cast<uint64_t>(status));
  body += ' ';
  body += ReasonPhrase(status);
  (void)w.Write(body);
}

}  // namespace http
