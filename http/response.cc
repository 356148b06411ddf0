/*
 * Collects a handler's status, headers and body, then turns them into the head, body and chunk
 * framing to send. While the body fits the buffer, status and headers stay open to change; the
 * write that outgrows it fixes both. Complete runs once the handler has finished, and combines the
 * writer with the ReplyContext taken from the request to choose the framing and whether the
 * connection closes.
 */
#include "http/response.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <charconv>

#include "http/sniff.h"
#include "http/status.h"

namespace http {
namespace {

// Folds ASCII letters only, whatever the locale. The four-iterator std::equal also compares
// lengths, so a prefix does not match.
bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// A field value may never end the line it stands on.
void appendSanitised(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string decimal(uint64_t n) {
  // The largest uint64_t has 20 decimal digits, so the conversion cannot run out of room. to_chars
  // writes no terminator, hence the end taken from res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

std::string hex(uint64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, res.ptr);
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += decimal(static_cast<uint64_t>(status));
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
}

// The leading CRLF ends the data of the one chunk before it; the zero-size chunk and the blank
// line then end the body.
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

}  // namespace

// Removes every field of that name, in any letter case, so one remains, now last in the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.Name, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.Name, name)) return f.Value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.Name, name); });
}

void ResponseWriter::WriteHeader(int status) {
  // The first status wins, and none is accepted once the head is fixed.
  if (status_ == 0 && !head_fixed_) status_ = status;
}

bool ResponseWriter::Write(std::span<const uint8_t> bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  // A body of exactly kBufferSize bytes still fits; one byte more fixes the head.
  if (!head_fixed_ && body_.size() > kBufferSize) {
    // The buffer would flush here: the head goes out as it stands now.
    head_fixed_ = true;
    // A copy, so that later changes to live_headers_ do not reach the reply.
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
  const std::span<const uint8_t> body = w.Body();
  const bool fits = !w.HeadFixed();
  const Headers& given = w.FinalHeaders();

  // The fields that go out: the handler's, less those the layer decides,
  // then the layer's own, sorted by name (stable, so a handler's repeated
  // fields keep their order).
  boost::container::small_vector<const Field*, 16> fields;
  for (const Field& f : given.Fields()) {
    if (equalFold(f.Name, "Content-Length") || equalFold(f.Name, "Transfer-Encoding") ||
        equalFold(f.Name, "Connection")) {
      continue;
    }
    fields.push_back(&f);
  }
  // The list sorted below holds pointers into this vector, so it must be complete before they are
  // taken: growth could move its elements.
  boost::container::small_vector<Field, 5> own;
  if (!body.empty() && !given.Has("Content-Type")) {
    own.push_back({"Content-Type", std::string(DetectContentType(body.first(std::min<size_t>(body.size(), 512))))});
  }
  if (!given.Has("Date")) own.push_back({"Date", std::string(ctx.Date)});

  bool keep = ctx.KeepAlive && !ctx.MustClose;
  bool has_length = false;
  bool chunked = false;
  if (fits) {
    // A HEAD reply with no body written gets no Content-Length, since 0 would be a claim about
    // what GET returns.
    if (!(ctx.Head && body.empty())) {
      own.push_back({"Content-Length", decimal(body.size())});
      has_length = true;
    }
  } else if (!ctx.Head) {
    if (ctx.Http11) {
      own.push_back({"Transfer-Encoding", "chunked"});
      chunked = true;
    } else {
      keep = false;  // a bare body ends where the connection does
    }
  }
  // HTTP/1.0 keeps the connection only for a reply with a length.
  if (!ctx.Http11 && !has_length) keep = false;
  if (keep && !ctx.Http11) own.push_back({"Connection", "keep-alive"});
  if (!keep) own.push_back({"Connection", "close"});
  for (const Field& f : own) fields.push_back(&f);
  // Compares bytes, so upper-case letters sort before lower-case ones.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field* a, const Field* b) { return a->Name < b->Name; });

  OutgoingReply out;
  out.Close = !keep;
  out.Head.reserve(160);
  appendStatusLine(out.Head, w.Status());
  for (const Field* f : fields) {
    appendSanitised(out.Head, f->Name);
    out.Head += ": ";
    appendSanitised(out.Head, f->Value);
    out.Head += "\r\n";
  }
  out.Head += "\r\n";

  // For HEAD the body is dropped here, after it has served for the type and length fields.
  if (!ctx.Head && !body.empty()) {
    out.Body = body;
    if (chunked) {
      // The whole body goes as a single chunk: 4097 bytes give the prefix "1001" and CRLF.
      out.ChunkPrefix = hex(body.size()) + "\r\n";
      out.ChunkSuffix = kLastChunk;
    }
  }
  return out;
}

// The body repeats the status line's code and reason, as in "404 Not Found".
void WriteErrorReply(ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  std::string body = decimal(static_cast<uint64_t>(status));
  body += ' ';
  body += ReasonPhrase(status);
  (void)w.Write(body);
}

}  // namespace http
