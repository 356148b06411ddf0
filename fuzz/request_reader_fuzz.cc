// Reads any bytes as a request head, in one piece and as they would arrive
// in pieces: both must reach the same outcome at the same byte with the same
// request, and a request read must hold only what its grammar allows.
//
// Input layout: byte 0 holds in its low three bits how many split bytes
// follow (0 to 7); the stream arrives in pieces of (split byte + 1) bytes,
// the split bytes taken in turn, or one byte at a time when there are none.
// The rest of the input is the stream.
//
//   fuzz/request_reader_fuzz -max_total_time=60 fuzz/corpus/request_reader

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "http/core/request.h"
#include "http/core/request_reader.h"
#include "http/core/target.h"
#include "http/core/token.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "request reader: %s\n", what);
    std::abort();
  }
}

std::vector<std::pair<std::string_view, std::string_view>> fieldsOf(const http::Request& r) {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (const http::FieldView& f : r.Fields) fields.emplace_back(f.Name, f.Value);
  check(fields.size() == r.Fields.size(), "field count");
  return fields;
}

void checkRequest(const http::Request& r) {
  check(http::IsToken(r.Method), "method not a token");
  check(!r.Target.empty(), "empty target");
  // Only origin-form and absolute-form paths are looked at.
  const bool looked = r.Target[0] == '/' || (r.Method != "CONNECT" && r.Target != "*");
  check(r.PathIsClean == (looked && http::IsCleanPath(r.Path)), "the path's cleanness misread");
  for (const auto& [name, value] : fieldsOf(r)) {
    check(http::IsToken(name), "field name not a token");
    check(http::TrimOws(value).size() == value.size(), "white space around a value");
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      check(byte >= 0x20 ? byte != 0x7F : byte == '\t', "control byte in a value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t splits = std::min<size_t>(data[0] & 7, size - 1);
  const std::span<const uint8_t> pieces(data + 1, splits);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + splits, size - 1 - splits);

  const http::HeadParse whole = http::ParseHead(stream);
  if (whole.Result.State == http::ReadState::kDone) {
    const size_t n = whole.Result.Consumed;
    check(n > 0 && n <= stream.size() && n <= http::RequestReader::kMaxHeadBytes, "head length");
    check(stream[n - 1] == '\n', "head does not end at a line feed");
    checkRequest(whole.Head);
  }

  http::RequestReader reader;
  http::ReadResult last;
  http::Request head;
  size_t arrived = 0;
  for (size_t turn = 0; arrived < stream.size(); ++turn) {
    const size_t piece = pieces.empty() ? 1 : size_t{pieces[turn % pieces.size()]} + 1;
    arrived = std::min(stream.size(), arrived + piece);
    last = reader.Feed(std::span<const char>(stream.data(), arrived));
    if (last.State != http::ReadState::kNeedMore) break;
    check(last.Consumed == 0, "bytes consumed before the head ended");
  }
  check(last.State == whole.Result.State, "outcome depends on the split");
  check(last.Error == whole.Result.Error, "error depends on the split");
  check(last.Consumed == whole.Result.Consumed, "where the outcome falls depends on the split");
  if (last.State == http::ReadState::kDone) {
    head = reader.Take();
    check(head.Method == whole.Head.Method && head.Target == whole.Head.Target && head.Path == whole.Head.Path &&
              head.RawQuery == whole.Head.RawQuery && head.HasQuery == whole.Head.HasQuery &&
              head.PathIsClean == whole.Head.PathIsClean &&
              head.Major == whole.Head.Major && head.Minor == whole.Head.Minor && head.Host == whole.Head.Host &&
              head.ExpectContinue == whole.Head.ExpectContinue &&
              head.Framing == whole.Head.Framing && head.ContentLength == whole.Head.ContentLength &&
              head.KeepAlive == whole.Head.KeepAlive && fieldsOf(head) == fieldsOf(whole.Head),
          "request depends on the split");
  }
  return 0;
}
