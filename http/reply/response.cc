#include "http/reply/response.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "http/reply/sniff.h"
#include "http/core/status.h"
#include "http/core/token.h"

namespace http {
namespace {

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
const WrittenReply& refusedReply() {
  static const WrittenReply kReply = [] {
    WrittenReply w;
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

// The most handler fields sorted by insertion, which needs no buffer;
// more go to std::stable_sort, which takes one from the heap. About here
// the two cost the same for fields set in a shuffled order, the usual
// case: completing a reply of 24 such fields took 815 ns by insertion, one
// of 25 took 888 ns by the sort; in order, insertion costs less up to some
// 32 fields, reversed, it costs more from some 12 (bench/reply_bench,
// medians of 5; the cut-off moved to 8 and to 32 for a run each).
constexpr size_t kInsertionSortMost = 24;

// The handler's fields as they go out, viewing its Headers: as many in
// place as are sorted by insertion, so that completing a reply of those
// allocates nothing (one of more allocates for its sort anyway).
using FieldOrder = boost::container::small_vector<FieldView, kInsertionSortMost>;

// Room for a length in decimal.
using DecimalText = std::array<char, 24>;

// n in decimal, written at the end of text.
std::string_view decimal(uint64_t n, DecimalText& text) {
  char* end = text.data() + text.size();
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return std::string_view(p, static_cast<size_t>(end - p));
}

// The status line of every code from 100 to 999, made once:
//   status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF
// Read-only after, shared by every thread.
std::string_view statusLine(int status) {
  static const std::array<std::string, 900> kLines = [] {
    std::array<std::string, 900> lines;
    for (int code = 100; code <= 999; ++code) {
      DecimalText text;
      std::string& line = lines[static_cast<size_t>(code - 100)];
      line = "HTTP/1.1 ";
      line += decimal(static_cast<uint64_t>(code), text);
      line += ' ';
      line += ReasonPhrase(code);
      line += "\r\n";
    }
    return lines;
  }();
  return kLines[static_cast<size_t>(status - 100)];
}

// The handler's fields, less those the layer decides, sorted by name,
// stably, so that a handler's repeated fields keep their order: by
// insertion for the few fields of most replies, which needs no buffer.
void handlerFields(FieldOrder& fields, const Headers& given) {
  for (const Field& f : given.Fields()) {
    if (EqualsIgnoreCase(f.Name, "Content-Length") || EqualsIgnoreCase(f.Name, "Transfer-Encoding") ||
        EqualsIgnoreCase(f.Name, "Connection")) {
      continue;
    }
    fields.push_back({f.Name, f.Value});
  }
  const auto byName = [](const FieldView& a, const FieldView& b) { return a.Name < b.Name; };
  if (fields.size() > kInsertionSortMost) {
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

// The fields the layer sets, found before the head is written: a sniffed
// type and the date unless the handler set them, the framing and the
// persistence; each with its value, if it goes out.
struct LayerValues {
  std::optional<std::string_view> Connection;
  std::optional<std::string_view> Length;
  std::optional<std::string_view> Type;
  std::optional<std::string_view> Date;
  bool Chunked = false;
};

LayerValues layerValues(const Headers& given, const Framing& f, bool keep, const ReplyContext& ctx,
                        DecimalText& length) {
  LayerValues v;
  if (keep && !ctx.Http11) v.Connection = "keep-alive";
  if (!keep) v.Connection = "close";
  if (f.Length) v.Length = decimal(f.Content.size(), length);
  if (!f.Content.empty() && !given.Has("Content-Type")) v.Type = DetectContentType(f.Content);
  if (!given.Has("Date")) v.Date = ctx.Date;
  v.Chunked = f.Chunked;
  return v;
}

// Calls each(lead, value) for every field of v, its lead "Name: " a
// constant, in the order of their names, as they go out ("Connection" <
// "Content-Length" < "Content-Type" < "Date" < "Transfer-Encoding"). Each
// lead's size is known where it is copied, so that it costs no copy of a
// length found at run time: completing /pippo's reply took 730
// instructions with the leads in an array, 650 so (the completion row of
// bench/instr_bench.sh).
template <typename Each>
void forEachLayerField(const LayerValues& v, Each each) {
  if (v.Connection) each(std::string_view("Connection: "), *v.Connection);
  if (v.Length) each(std::string_view("Content-Length: "), *v.Length);
  if (v.Type) each(std::string_view("Content-Type: "), *v.Type);
  if (v.Date) each(std::string_view("Date: "), *v.Date);
  if (v.Chunked) each(std::string_view("Transfer-Encoding: "), std::string_view("chunked"));
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A field value may never end the line it stands on: each CR and LF in
// the bytes put from from on goes out as a space.
void blankLineEnds(char* from, char* to) {
  for (char* p = from; p != to; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
}

bool holdsLineEnd(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

//   head = status-line *( field-line CRLF ) CRLF
// The handler's fields and the layer's, each set in the order of names,
// are merged: a handler's field goes first of two with the same name.
void writeHead(HeadText& out, int status, const FieldOrder& mine, const LayerValues& layer) {
  const std::string_view line = statusLine(status);
  size_t size = line.size() + 2;
  for (const FieldView& f : mine) size += f.Name.size() + f.Value.size() + 4;
  forEachLayerField(layer, [&](std::string_view lead, std::string_view value) {
    size += lead.size() + value.size() + 2;
  });
  char* p = put(out.Prepare(size), line);
  size_t i = 0;
  const auto putMine = [&] {
    const FieldView& f = mine[i++];
    char* const from = p;
    p = put(p, f.Name);
    p = put(p, ": ");
    p = put(p, f.Value);
    if (holdsLineEnd(f.Name) || holdsLineEnd(f.Value)) blankLineEnds(from, p);
    p = put(p, "\r\n");
  };
  forEachLayerField(layer, [&](std::string_view lead, std::string_view value) {
    const std::string_view name = lead.substr(0, lead.size() - 2);
    while (i < mine.size() && !(name < mine[i].Name)) putMine();
    p = put(p, lead);
    p = put(p, value);
    p = put(p, "\r\n");
  });
  while (i < mine.size()) putMine();
  put(p, "\r\n");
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

void ResponseWriter::Write(std::span<const uint8_t> bytes) {
  // As pointers, so that the bytes are copied as a block.
  body_.insert(body_.end(), bytes.data(), bytes.data() + bytes.size());
  if (!head_fixed_ && body_.size() > kBufferSize) {
    // The buffer would flush here: the head goes out as it stands now.
    head_fixed_ = true;
    fixed_headers_ = live_headers_;
    if (status_ == 0) status_ = 200;
  }
}

void ResponseWriter::Write(std::string_view text) {
  Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ReplyContext ContextOf(const Request& req, bool must_close, std::string_view date) {
  return ReplyContext{.Head = req.Method == "HEAD",
                      .Http11 = req.AtLeast(1, 1),
                      .KeepAlive = req.KeepAlive,
                      .MustClose = must_close,
                      .Date = date};
}

void CompleteInto(const WrittenReply& w, const ReplyContext& ctx, OutgoingReply& out) {
  const int status = w.Status();
  if (!isFinalStatus(status)) {
    CompleteInto(refusedReply(), ctx, out);
    out.RefusedStatus = status;
    return;
  }
  const Headers& given = w.FinalHeaders();
  const Framing framing = lengthFraming(status, w.Body(), !w.HeadFixed(), ctx);
  const bool keep = keepsConnection(framing, ctx);
  FieldOrder mine;
  handlerFields(mine, given);
  DecimalText length;
  const LayerValues layer = layerValues(given, framing, keep, ctx, length);

  out.Close = !keep;
  out.RefusedStatus = 0;
  writeHead(out.Head, status, mine, layer);
  out.Body = {};
  out.ChunkPrefix.clear();
  out.ChunkSuffix = {};
  if (!ctx.Head && !framing.Content.empty()) {
    out.Body = framing.Content;
    if (framing.Chunked) {
      out.ChunkPrefix = hex(framing.Content.size()) + "\r\n";
      out.ChunkSuffix = kLastChunk;
    }
  }
}

void WriteErrorReply(ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  DecimalText code;
  std::string body(decimal(static_cast<uint64_t>(status), code));
  body += ' ';
  body += ReasonPhrase(status);
  w.Write(body);
}

}  // namespace http
