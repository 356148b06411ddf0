// Feeds any bytes to one connection's session as its input stream: request
// heads and bodies, pipelined, chunked, cut short. Every reply the session
// writes must be well framed on its own, and the session must settle.
//
// Input layout: byte 0 holds in its low three bits how many split bytes
// follow (0 to 7); the stream is handed over in pieces of (split byte + 1)
// bytes, the split bytes taken in turn, or in one piece when there are none.
// The rest of the input is the stream.
//
//   fuzz/http_session_fuzz -max_total_time=60 fuzz/corpus/http_session

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/request.h"
#include "http/reply/response.h"
#include "http/route/route_table.h"
#include "http/session/session.h"

namespace {

// What the last handler saw, so that its reply can be checked exactly.
struct HandlerCall {
  std::string Method;
  bool Http11 = true;
  std::string Body;  // what it wrote
};
std::optional<HandlerCall> g_call;

void fail(const char* what, std::string_view reply) {
  std::fprintf(stderr, "bad reply (%s):\n%.*s\n", what, static_cast<int>(std::min<size_t>(reply.size(), 4096)),
               reply.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view reply) {
  if (!ok) fail(what, reply);
}

// A handler that writes body in the given pieces and tells g_call about it.
http::Handler writer(std::vector<std::string> pieces) {
  return [pieces = std::move(pieces)](http::ResponseWriter& w, const http::Request& r) {
    HandlerCall call{std::string(r.Method), r.AtLeast(1, 1), {}};
    for (const std::string& p : pieces) {
      w.Write(p);
      call.Body += p;
    }
    g_call = std::move(call);
  };
}

const http::RouteTable& routes() {
  static const http::RouteTable* table = [] {
    auto* t = new http::RouteTable;
    t->Handle("/empty", writer({}));
    t->Handle("/small", writer({"hello\n"}));
    t->Handle("/2048", writer({std::string(2048, 'a')}));
    t->Handle("/2049", writer({std::string(2048, 'a'), "b"}));
    t->Handle("/large", writer({std::string(1000, '<'), std::string(40000, 'x'), std::string(30000, '\0')}));
    t->Handle("/echo", [](http::ResponseWriter& w, const http::Request& r) {
      // Outside input placed in header fields must stay inside them.
      w.Header().Set("X-Query", r.RawQuery);
      w.Header().Set("X-Echo", r.FieldValue("X-Echo"));
      w.Header().Set("Content-Type", r.FieldValue("X-Type"));
      const std::string body(r.Path);
      w.Write(body);
      g_call = HandlerCall{std::string(r.Method), r.AtLeast(1, 1), body};
    });
    return t;
  }();
  return *table;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct ParsedReply {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string_view Rest;  // everything after the head
  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [n, v] : Fields) {
      if (equalFold(n, name)) return std::string_view(v);
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& f : Fields) n += equalFold(f.first, name) ? 1 : 0;
    return n;
  }
};

//   status-line = "HTTP/1.1" SP 3DIGIT SP reason-phrase CRLF
//   field-line  = field-name ":" SP field-value CRLF
//   head        = status-line *field-line CRLF
ParsedReply parseHead(std::string_view reply) {
  ParsedReply p;
  const size_t end = reply.find("\r\n\r\n");
  check(end != std::string_view::npos, "no end of head", reply);
  const std::string_view head = reply.substr(0, end + 2);
  p.Rest = reply.substr(end + 4);

  size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  check(status.size() > 13 && status.substr(0, 9) == "HTTP/1.1 ", "status line", reply);
  for (size_t i = 9; i < 12; ++i) check(std::isdigit(static_cast<unsigned char>(status[i])), "status code", reply);
  check(status[12] == ' ', "status line", reply);
  for (char c : status.substr(13)) check(!isControl(c), "reason phrase", reply);
  p.Status = std::atoi(std::string(status.substr(9, 3)).c_str());
  check(p.Status >= 100 && p.Status <= 599, "status code", reply);

  for (size_t pos = eol + 2; pos < head.size(); pos = eol + 2) {
    eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    check(colon != std::string_view::npos && colon > 0, "field line", reply);
    for (char c : line.substr(0, colon)) check(isTokenChar(static_cast<unsigned char>(c)), "field name", reply);
    std::string_view value = line.substr(colon + 1);
    check(value.empty() || value[0] == ' ', "field separator", reply);
    if (!value.empty()) value.remove_prefix(1);
    // No bare CR or LF, nor any other control byte but tab, inside a value.
    for (char c : value) check(c == '\t' || !isControl(c), "field value", reply);
    p.Fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return p;
}

//   chunked-body = *chunk last-chunk CRLF
//   chunk        = chunk-size CRLF chunk-data CRLF   (chunk-size > 0)
//   last-chunk   = "0" CRLF
std::string dechunk(std::string_view body, std::string_view reply) {
  std::string data;
  for (;;) {
    const size_t eol = body.find("\r\n");
    check(eol != std::string_view::npos && eol > 0, "chunk size line", reply);
    size_t size = 0;
    for (char c : body.substr(0, eol)) {
      check(std::isxdigit(static_cast<unsigned char>(c)), "chunk size", reply);
      check(size < (size_t{1} << 40), "chunk size", reply);
      size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    body.remove_prefix(eol + 2);
    if (size == 0) {
      check(body == "\r\n", "end of chunked body", reply);
      return data;
    }
    check(body.size() >= size + 2 && body.substr(size, 2) == "\r\n", "chunk data", reply);
    data.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// Checks one reply, which is all the bytes of one write. Returns whether the
// connection must close after it.
bool checkReply(std::string_view reply, const std::optional<HandlerCall>& call) {
  const ParsedReply p = parseHead(reply);
  check(p.count("Content-Length") <= 1 && p.count("Transfer-Encoding") <= 1, "repeated framing field", reply);
  const auto length = p.field("Content-Length");
  const auto coding = p.field("Transfer-Encoding");
  check(!(length && coding), "both Content-Length and Transfer-Encoding", reply);
  const auto connection = p.field("Connection");
  const bool close = connection && equalFold(*connection, "close");
  const bool head = call && call->Method == "HEAD";

  std::optional<std::string> body;
  if (coding) {
    check(*coding == "chunked", "transfer coding", reply);
    body = dechunk(p.Rest, reply);
  } else if (length) {
    check(!length->empty() && length->size() <= 12, "Content-Length", reply);
    for (char c : *length) check(std::isdigit(static_cast<unsigned char>(c)), "Content-Length", reply);
    const size_t n = std::stoull(std::string(*length));
    // A reply to HEAD keeps its length and sends nothing.
    check(p.Rest.size() == n || p.Rest.empty(), "body shorter or longer than Content-Length", reply);
    body = std::string(p.Rest);
  } else {
    // A bare body runs to the end of the connection.
    if (!p.Rest.empty()) check(close || !(call && call->Http11), "bare body on an open connection", reply);
    body = std::string(p.Rest);
  }

  if (call) {
    if (head) {
      check(p.Rest.empty(), "body in a reply to HEAD", reply);
      check(!coding, "chunked reply to HEAD", reply);
      if (call->Body.empty() || call->Body.size() > http::ResponseWriter::kBufferSize) {
        check(!length, "Content-Length on a HEAD reply of an empty or long body", reply);
      } else {
        check(length && *length == std::to_string(call->Body.size()), "Content-Length on a HEAD reply", reply);
      }
    } else {
      check(body && *body == call->Body, "body differs from what the handler wrote", reply);
      if (call->Body.size() <= http::ResponseWriter::kBufferSize) {
        check(length && *length == std::to_string(call->Body.size()), "Content-Length of a short body", reply);
      } else {
        check(!length, "Content-Length on a long body", reply);
        check(call->Http11 == coding.has_value(), "chunked exactly for HTTP/1.1", reply);
      }
    }
  }
  return close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t splits = std::min<size_t>(data[0] & 7, size - 1);
  const std::span<const uint8_t> pieces(data + 1, splits);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + splits, size - 1 - splits);

  // The sessions of all inputs draw on one spare block, as a loop's do:
  // each finds it as the last one left it.
  static http::Session::SpareBuffers spare;
  http::Session s(routes(), "192.0.2.1:1234", nullptr, &spare);
  size_t pos = 0;
  size_t turn = 0;
  bool ended = false;
  bool last_said_close = false;
  bool last_was_bare = false;
  g_call.reset();
  // Each step either takes input, sends a reply or ends; input is finite.
  for (size_t steps = 0;; ++steps) {
    if (steps > 4 * input.size() + 1000) fail("the session does not settle", input);
    switch (s.Next()) {
      case http::Session::Action::kRead: {
        check(!ended, "asks for input after its end", input);
        check(!last_said_close && !last_was_bare, "reads on after a reply that closes", input);
        if (pos == input.size()) {
          s.EndOfInput();
          ended = true;
          break;
        }
        size_t n = input.size() - pos;
        if (!pieces.empty()) n = std::min<size_t>(n, size_t{pieces[turn++ % pieces.size()]} + 1);
        s.Append(std::span<const char>(input.data() + pos, n));
        pos += n;
        break;
      }
      case http::Session::Action::kHandle:
        s.Handle();
        break;
      case http::Session::Action::kWait:
        fail("a session without a budget waits", input);
        break;
      case http::Session::Action::kWrite: {
        check(!last_said_close && !last_was_bare, "writes on after a reply that closes", input);
        std::string reply;
        for (auto b : s.Output()) reply.append(reinterpret_cast<const char*>(b.data()), b.size());
        last_said_close = checkReply(reply, g_call);
        const ParsedReply p = parseHead(reply);
        last_was_bare = !p.field("Content-Length") && !p.field("Transfer-Encoding") && !p.Rest.empty();
        g_call.reset();
        s.Sent();
        break;
      }
      case http::Session::Action::kClose:
        return 0;
    }
  }
}
