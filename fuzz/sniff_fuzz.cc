// Feeds any bytes to content sniffing. It reads only inside its input and
// at most its first 512 bytes, and names one of the known media types.
//
//   fuzz/sniff_fuzz -max_total_time=60 fuzz/corpus/sniff

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "http/reply/sniff.h"

namespace {

// Every type the sniffing tables can give.
constexpr std::string_view kKnownTypes[] = {
    "text/html; charset=utf-8", "text/xml; charset=utf-8", "text/plain; charset=utf-8",
    "text/plain; charset=utf-16be", "text/plain; charset=utf-16le", "application/octet-stream",
    "application/pdf", "application/postscript", "image/x-icon", "image/bmp", "image/gif", "image/webp",
    "image/png", "image/jpeg", "audio/aiff", "audio/mpeg", "application/ogg", "audio/midi", "video/avi",
    "audio/wave", "video/mp4", "video/webm", "application/vnd.ms-fontobject", "font/ttf", "font/otf",
    "font/collection", "font/woff", "font/woff2", "application/x-gzip", "application/zip",
    "application/x-rar-compressed", "application/wasm",
};

void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s: \"%.*s\" / \"%.*s\"\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// A copy in a heap block of exactly n bytes, so that any read past it is
// caught.
std::unique_ptr<uint8_t[]> exactCopy(const uint8_t* data, size_t n) {
  auto p = std::make_unique<uint8_t[]>(std::max<size_t>(n, 1));
  if (n > 0) std::memcpy(p.get(), data, n);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto whole = exactCopy(data, size);
  const std::string_view type = http::DetectContentType(std::span<const uint8_t>(whole.get(), size));
  if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) == std::end(kKnownTypes)) {
    fail("unknown type", type, "");
  }
  // The result is a constant, not a view into the data.
  const auto* begin = reinterpret_cast<const char*>(whole.get());
  if (type.data() >= begin && type.data() < begin + size) fail("result points into the input", type, "");

  // Bytes past the first 512 make no difference: the prefix alone, in a
  // block of its own size, gives the same type.
  const size_t n = std::min(size, http::kSniffLen);
  const auto prefix = exactCopy(data, n);
  const std::string_view short_type = http::DetectContentType(std::span<const uint8_t>(prefix.get(), n));
  if (short_type != type) fail("depends on bytes past 512", type, short_type);

  // Bytes past 512 that differ change nothing either.
  if (size > n) {
    const auto flipped = exactCopy(data, size);
    for (size_t i = n; i < size; ++i) flipped[i] = static_cast<uint8_t>(~flipped[i]);
    const std::string_view t = http::DetectContentType(std::span<const uint8_t>(flipped.get(), size));
    if (t != type) fail("depends on bytes past 512", type, t);
  }
  return 0;
}
