// Feeds any bytes to the PNG decoder. It must never crash; whatever it
// accepts must encode, and decode again to the same straight-alpha pixels.
// Each input is tried as it is and with every chunk's CRC made right, so
// that mutations reach past the CRC checks.
//
//   fuzz/png_decode_fuzz -max_total_time=60 fuzz/corpus/png

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <libdeflate.h>

#include "png/decode.h"
#include "png/encode.h"

namespace {

class VectorSink : public png::ByteSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::vector<uint8_t> data;
};

struct Rgba16 {
  uint16_t R, G, B, A;
  friend bool operator==(const Rgba16&, const Rgba16&) = default;
};

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t wide(uint8_t v) { return static_cast<uint16_t>(v * 0x101); }

// Every pixel as straight RGBA at 16 bits, colour under alpha 0 included.
// The decoder gives no premultiplied kind, so every kind's bytes are straight.
std::vector<Rgba16> straight(const image::AnyPicture& any) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        constexpr size_t kStep = P::kBytesPerPixel;
        std::vector<Rgba16> out;
        const std::span<const uint8_t> pix = p.Pix();
        for (size_t i = 0; i + kStep <= pix.size(); i += kStep) {
          const uint8_t* s = pix.data() + i;
          using image::Kind;
          if constexpr (P::kKind == Kind::kGray8) {
            out.push_back({wide(s[0]), wide(s[0]), wide(s[0]), 0xFFFF});
          } else if constexpr (P::kKind == Kind::kGray16) {
            out.push_back({load16(s), load16(s), load16(s), 0xFFFF});
          } else if constexpr (P::kKind == Kind::kRgb8) {
            out.push_back({wide(s[0]), wide(s[1]), wide(s[2]), 0xFFFF});
          } else if constexpr (P::kKind == Kind::kRgb16) {
            out.push_back({load16(s), load16(s + 2), load16(s + 4), 0xFFFF});
          } else if constexpr (P::kKind == Kind::kRgba8 || P::kKind == Kind::kNrgba8) {
            out.push_back({wide(s[0]), wide(s[1]), wide(s[2]), wide(s[3])});
          } else if constexpr (P::kKind == Kind::kRgba16 || P::kKind == Kind::kNrgba16) {
            out.push_back({load16(s), load16(s + 2), load16(s + 4), load16(s + 6)});
          } else {
            const image::Nrgba8 c = p.Palette().at(s[0]);
            out.push_back({wide(c.R), wide(c.G), wide(c.B), wide(c.A)});
          }
        }
        return out;
      },
      any);
}

// The same bytes with the CRC of every whole chunk after the first eight
// bytes set to its right value.
std::vector<uint8_t> withRightCrcs(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.begin(), in.end());
  size_t at = 8;
  while (at + 12 <= out.size()) {
    const size_t n = static_cast<size_t>(out[at]) << 24 | static_cast<size_t>(out[at + 1]) << 16 |
                     static_cast<size_t>(out[at + 2]) << 8 | out[at + 3];
    if (n > out.size() - at - 12) break;
    const uint32_t crc = libdeflate_crc32(0, out.data() + at + 4, n + 4);
    uint8_t* c = out.data() + at + 8 + n;
    c[0] = static_cast<uint8_t>(crc >> 24);
    c[1] = static_cast<uint8_t>(crc >> 16);
    c[2] = static_cast<uint8_t>(crc >> 8);
    c[3] = static_cast<uint8_t>(crc);
    at += 12 + n;
  }
  return out;
}

image::Rectangle boundsOf(const image::AnyPicture& any) {
  return std::visit([](const auto& p) { return p.Bounds(); }, any);
}

void roundTrip(std::span<const uint8_t> data) {
  const png::DecodeResult first = png::Decode(data);
  if (!first.Ok()) return;
  VectorSink sink;
  if (png::Encode(first.Picture(), sink) != png::Error::kOk) std::abort();
  const png::DecodeResult second = png::Decode(sink.data);
  if (!second.Ok()) std::abort();
  if (boundsOf(first.Picture()) != boundsOf(second.Picture())) std::abort();
  if (straight(first.Picture()) != straight(second.Picture())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  roundTrip(in);
  roundTrip(withRightCrcs(in));
  return 0;
}
