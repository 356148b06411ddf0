#include "http/response.h"

#include <algorithm>
#include <charconv>

#include "http/sniff.h"
#include "http/status.h"

namespace http {
namespace {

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

constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

}  // namespace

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

OutgoingReply Complete(const ResponseWriter& w, const CompletionContext& ctx) {
  const Request& req = *ctx.Req;
  const std::span<const uint8_t> body = w.Body();
  const bool head_only = req.Method == "HEAD";
  const bool fits = !w.HeadFixed();
  const bool http11 = req.AtLeast(1, 1);

  Headers h = w.FinalHeaders();
  if (!h.Has("Content-Type") && !body.empty()) {
    h.Set("Content-Type", DetectContentType(body.first(std::min<size_t>(body.size(), 512))));
  }
  if (!h.Has("Date")) h.Set("Date", ctx.Date);

  OutgoingReply out;
  bool keep = req.KeepAlive && !ctx.MustClose;
  if (fits) {
    h.Del("Transfer-Encoding");
    if (!(head_only && body.empty())) {
      h.Set("Content-Length", decimal(body.size()));
    } else {
      h.Del("Content-Length");
    }
  } else {
    h.Del("Content-Length");
    if (head_only) {
      h.Del("Transfer-Encoding");
    } else if (http11) {
      h.Set("Transfer-Encoding", "chunked");
    } else {
      keep = false;  // a bare body ends where the connection does
    }
  }
  // HTTP/1.0 keeps the connection only for a reply with a length.
  if (!http11 && !h.Has("Content-Length")) keep = false;
  h.Del("Connection");
  if (keep && !http11) h.Set("Connection", "keep-alive");
  if (!keep && http11) h.Set("Connection", "close");
  out.Close = !keep;

  std::vector<Field> fields = h.Fields();
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.Name < b.Name; });
  appendStatusLine(out.Head, w.Status());
  for (const Field& f : fields) {
    appendSanitised(out.Head, f.Name);
    out.Head += ": ";
    appendSanitised(out.Head, f.Value);
    out.Head += "\r\n";
  }
  out.Head += "\r\n";

  if (!head_only && !body.empty()) {
    out.Body = body;
    if (!fits && http11) {
      out.ChunkPrefix = hex(body.size()) + "\r\n";
      out.ChunkSuffix = kLastChunk;
    }
  }
  return out;
}

std::string ErrorReply(int status) {
  std::string body = decimal(static_cast<uint64_t>(status));
  body += ' ';
  body += ReasonPhrase(status);
  std::string out;
  appendStatusLine(out, status);
  out += "Connection: close\r\n";
  out += "Content-Length: " + decimal(body.size()) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  out += body;
  return out;
}

}  // namespace http
