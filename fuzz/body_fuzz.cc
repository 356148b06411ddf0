// Follows any bytes as a request body, in one piece and as they would
// arrive in pieces with a bound on the data bytes of each call: both must
// reach the same outcome at the same byte, every call with bytes to give
// must take at least one, and a Content-Length body must end exactly at its
// count.
//
// Input layout: byte 0 holds the framing in its low bit (0 Content-Length,
// 1 chunked) and in its other bits the size of the pieces less one (1 to
// 128 bytes); byte 1 is the bound on data bytes per call, less one (1 to
// 256); byte 2 the Content-Length (0 to 255). The rest is the stream.
//
//   fuzz/body_fuzz -max_total_time=60 fuzz/corpus/body

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include "http/core/body.h"
#include "http/core/read_error.h"
#include "http/core/request.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "body decoder: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  size_t Consumed = 0;
  uint64_t DataBytes = 0;
  bool Done = false;
  http::ReadError Error = http::ReadError::kNone;
};

Outcome follow(http::BodyFraming framing, uint64_t length, std::span<const char> stream, size_t piece,
               uint64_t max_data) {
  http::BodyDecoder decoder(framing, length);
  Outcome out;
  out.Done = decoder.Done();
  while (out.Consumed < stream.size() && !out.Done && out.Error == http::ReadError::kNone) {
    const size_t n = std::min(piece, stream.size() - out.Consumed);
    const http::BodyStep step = decoder.Feed(stream.subspan(out.Consumed, n), max_data);
    check(step.Consumed <= n, "took more than it was given");
    check(step.DataBytes <= max_data, "took more data than it was allowed");
    check(step.DataBytes <= step.Consumed, "more data than bytes");
    check(step.Consumed > 0 || step.Done || step.Error != http::ReadError::kNone,
          "took nothing of what it was given, and neither ended nor failed");
    out.Consumed += step.Consumed;
    out.DataBytes += step.DataBytes;
    out.Done = step.Done;
    out.Error = step.Error;
  }
  check(decoder.DataBytes() == out.DataBytes, "its count of data bytes differs from the steps'");
  check(decoder.Done() == out.Done, "Done() differs from the last step");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const http::BodyFraming framing = (data[0] & 1) ? http::BodyFraming::kChunked : http::BodyFraming::kLength;
  const size_t piece = static_cast<size_t>(data[0] >> 1) + 1;
  const uint64_t max_data = static_cast<uint64_t>(data[1]) + 1;
  const uint64_t length = data[2];
  const std::span<const char> stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const Outcome whole = follow(framing, length, stream, stream.size(), std::numeric_limits<uint64_t>::max());
  const Outcome pieces = follow(framing, length, stream, piece, max_data);
  check(whole.Consumed == pieces.Consumed, "pieces end at another byte");
  check(whole.DataBytes == pieces.DataBytes, "pieces count other data");
  check(whole.Done == pieces.Done, "pieces end otherwise");
  check(whole.Error == pieces.Error, "pieces fail otherwise");
  if (framing == http::BodyFraming::kLength) {
    check(whole.Error == http::ReadError::kNone, "a counted body failed");
    check(whole.DataBytes == std::min<uint64_t>(length, stream.size()), "a counted body's data");
    check(whole.Done == (stream.size() >= length), "a counted body's end");
  } else if (whole.Done) {
    // The last chunk, its CRLF and the final CRLF at the least.
    check(whole.Consumed >= whole.DataBytes + 5, "a chunked body ended with too few framing bytes");
  }
  return 0;
}
