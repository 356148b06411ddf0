/*
 * Turns unfiltered PNG rows into the byte layout of the picture they decode to. OutputKind picks
 * that layout from colour type, bit depth and the presence of a key, and Expand makes the matching
 * choice again for each row, so the two switches must agree on bytes per pixel. Rows whose pixels
 * already have the picture's bytes go through copyPixels; the others go through eachPixel with a
 * lambda that builds one pixel. Both put pixel i at column x0 + i * dx, so an interlaced pass
 * leaves the columns between its pixels untouched.
 */
#include "png/expand.h"

#include <cstring>

#include "png/bytes.h"

namespace png {
namespace {

using image::Kind;

// Sample i of a row packed at `depth` bits, the leftmost in the high bits.
inline uint8_t packedSample(const uint8_t* raw, uint32_t i, int depth) {
  const size_t bit = static_cast<size_t>(i) * static_cast<size_t>(depth);
  // At depth 2, sample 5 starts at bit 10: byte 1, two bits in, so the shift is 8 - 2 - 2 = 4.
  // Depths of 1, 2, 4 and 8 divide a byte, so no sample straddles two.
  const int shift = 8 - depth - static_cast<int>(bit & 7);
  return static_cast<uint8_t>((raw[bit >> 3] >> shift) & ((1 << depth) - 1));
}

// Calls f(i, destination pixel) for the n pixels of a pass row; P is the
// picture's bytes per pixel.
template <size_t P, class F>
inline void eachPixel(uint32_t n, uint32_t x0, uint32_t dx, uint8_t* out, F&& f) {
  for (uint32_t i = 0; i < n; ++i) {
    // Widened to size_t before multiplying, so that the offset cannot wrap at 32 bits.
    f(i, out + (static_cast<size_t>(x0) + static_cast<size_t>(i) * dx) * P);
  }
}

// Copies pixels whose bytes are the same in the row and in the picture.
template <size_t P>
inline void copyPixels(const uint8_t* raw, uint32_t n, uint32_t x0, uint32_t dx, uint8_t* out) {
  // With a step of 1 the pixels lie side by side, and one copy does the whole row.
  if (dx == 1) {
    std::memcpy(out + static_cast<size_t>(x0) * P, raw, static_cast<size_t>(n) * P);
    return;
  }
  eachPixel<P>(n, x0, dx, out, [raw](uint32_t i, uint8_t* d) {
    std::memcpy(d, raw + static_cast<size_t>(i) * P, P);
  });
}

}  // namespace

// A key adds an alpha channel, which turns grey and truecolour into NRGBA. Depths below 8 share
// the 8-bit kinds, and `keyed` makes no difference to the other colour types.
Kind OutputKind(const Header& h, bool keyed) {
  const bool wide = h.BitDepth == 16;
  switch (h.Colour) {
    case ColourType::kGrey:
      if (keyed) return wide ? Kind::kNrgba16 : Kind::kNrgba8;
      return wide ? Kind::kGray16 : Kind::kGray8;
    case ColourType::kTruecolour:
      if (keyed) return wide ? Kind::kNrgba16 : Kind::kNrgba8;
      return wide ? Kind::kRgb16 : Kind::kRgb8;
    case ColourType::kIndexed:
      return Kind::kPaletted;
    case ColourType::kGreyAlpha:
    case ColourType::kTruecolourAlpha:
      return wide ? Kind::kNrgba16 : Kind::kNrgba8;
  }
  return Kind::kGray8;
}

RowExpander::RowExpander(const Header& h, std::optional<ColourKey> key)
    : h_(h), key_(key), kind_(OutputKind(h, key.has_value())) {}

void RowExpander::Expand(std::span<const uint8_t> raw_row, uint32_t n, uint32_t x0, uint32_t dx,
                         std::span<uint8_t> out_row) const {
  const uint8_t* raw = raw_row.data();
  uint8_t* out = out_row.data();
  const int depth = h_.BitDepth;
  switch (h_.Colour) {
    case ColourType::kGrey: {
      if (depth == 16) {
        if (!key_) return copyPixels<2>(raw, n, x0, dx, out);
        const uint16_t k = key_->R;
        return eachPixel<8>(n, x0, dx, out, [raw, k](uint32_t i, uint8_t* d) {
          const uint8_t* s = raw + 2 * static_cast<size_t>(i);
          const uint8_t a = Load16(s) == k ? 0 : 0xFF;
          // PNG stores the high byte of a sample first, and the picture row keeps that order.
          d[0] = d[2] = d[4] = s[0];
          d[1] = d[3] = d[5] = s[1];
          d[6] = d[7] = a;
        });
      }
      // Keyed 8-bit rows carry on below, where scale is 255 / 255 = 1.
      if (depth == 8 && !key_) return copyPixels<1>(raw, n, x0, dx, out);
      // 1, 2 and 4 bits widen by bit replication: v * 255 / (2^depth - 1).
      const uint8_t scale = static_cast<uint8_t>(255 / ((1 << depth) - 1));
      if (!key_) {
        return eachPixel<1>(n, x0, dx, out, [raw, depth, scale](uint32_t i, uint8_t* d) {
          d[0] = static_cast<uint8_t>(packedSample(raw, i, depth) * scale);
        });
      }
      const uint16_t k = key_->R;
      return eachPixel<4>(n, x0, dx, out, [raw, depth, scale, k](uint32_t i, uint8_t* d) {
        const uint8_t v = depth == 8 ? raw[i] : packedSample(raw, i, depth);
        d[0] = d[1] = d[2] = static_cast<uint8_t>(v * scale);
        // The key is at the row's own depth, so it is compared with v before scaling: at depth 2 a
        // key of 1 matches sample 1, though 85 is what gets written.
        d[3] = v == k ? 0 : 0xFF;
      });
    }
    case ColourType::kTruecolour: {
      if (!key_) return depth == 8 ? copyPixels<3>(raw, n, x0, dx, out) : copyPixels<6>(raw, n, x0, dx, out);
      if (depth == 8) {
        const ColourKey k = *key_;
        return eachPixel<4>(n, x0, dx, out, [raw, k](uint32_t i, uint8_t* d) {
          const uint8_t* s = raw + 3 * static_cast<size_t>(i);
          std::memcpy(d, s, 3);
          d[3] = (s[0] == k.R && s[1] == k.G && s[2] == k.B) ? 0 : 0xFF;
        });
      }
      const ColourKey k = *key_;
      return eachPixel<8>(n, x0, dx, out, [raw, k](uint32_t i, uint8_t* d) {
        const uint8_t* s = raw + 6 * static_cast<size_t>(i);
        std::memcpy(d, s, 6);
        // Both bytes of all three samples must match; a colour that differs from the key only in a
        // low byte stays opaque.
        const bool clear = Load16(s) == k.R && Load16(s + 2) == k.G && Load16(s + 4) == k.B;
        d[6] = d[7] = clear ? 0 : 0xFF;
      });
    }
    case ColourType::kIndexed:
      if (depth == 8) return copyPixels<1>(raw, n, x0, dx, out);
      return eachPixel<1>(n, x0, dx, out, [raw, depth](uint32_t i, uint8_t* d) {
        // Indices are not scaled as greys are: 3 at depth 2 must stay 3 to name the same palette
        // entry.
        d[0] = packedSample(raw, i, depth);
      });
    case ColourType::kGreyAlpha:
      if (depth == 8) {
        return eachPixel<4>(n, x0, dx, out, [raw](uint32_t i, uint8_t* d) {
          const uint8_t* s = raw + 2 * static_cast<size_t>(i);
          d[0] = d[1] = d[2] = s[0];
          d[3] = s[1];
        });
      }
      return eachPixel<8>(n, x0, dx, out, [raw](uint32_t i, uint8_t* d) {
        const uint8_t* s = raw + 4 * static_cast<size_t>(i);
        d[0] = d[2] = d[4] = s[0];
        d[1] = d[3] = d[5] = s[1];
        d[6] = s[2];
        d[7] = s[3];
      });
    case ColourType::kTruecolourAlpha:
      // The row already holds colour then alpha in the picture's order, 4 or 8 bytes a pixel.
      if (depth == 8) return copyPixels<4>(raw, n, x0, dx, out);
      return copyPixels<8>(raw, n, x0, dx, out);
  }
}

}  // namespace png
