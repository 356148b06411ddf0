#ifndef IMAGE_COLOR_H_
#define IMAGE_COLOR_H_

#include <cstdint>

namespace image {

// A colour value: red, green, blue and alpha as 16-bit alpha-premultiplied
// channels (0 to 0xFFFF), so no channel exceeds A.
struct Color {
  uint16_t R = 0;
  uint16_t G = 0;
  uint16_t B = 0;
  uint16_t A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// The opaque 16-bit grey of level y.
constexpr Color Gray16(uint16_t y) { return Color{y, y, y, 0xFFFF}; }

inline constexpr Color kBlack = Gray16(0);
inline constexpr Color kTransparent = Color{};

// An 8-bit colour with straight (not premultiplied) alpha: a palette entry.
struct Nrgba8 {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
  friend bool operator==(const Nrgba8&, const Nrgba8&) = default;
};

// Straight alpha to premultiplied, at 16 bits a channel.
constexpr Color Premultiply16(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return Color{static_cast<uint16_t>(r * a / 0xFFFF),
               static_cast<uint16_t>(g * a / 0xFFFF),
               static_cast<uint16_t>(b * a / 0xFFFF), static_cast<uint16_t>(a)};
}

constexpr Color ToColor(Nrgba8 c) {
  return Premultiply16(c.R * 0x101u, c.G * 0x101u, c.B * 0x101u, c.A * 0x101u);
}

// Premultiplied to straight alpha at 16 bits a channel: c * 0xFFFF / a;
// alpha 0 gives all zero.
struct Straight16 {
  uint16_t R = 0;
  uint16_t G = 0;
  uint16_t B = 0;
  uint16_t A = 0;
};
constexpr Straight16 Unpremultiply16(Color c) {
  if (c.A == 0) return Straight16{};
  if (c.A == 0xFFFF) return Straight16{c.R, c.G, c.B, c.A};
  const uint32_t a = c.A;
  return Straight16{static_cast<uint16_t>(c.R * 0xFFFFu / a),
                    static_cast<uint16_t>(c.G * 0xFFFFu / a),
                    static_cast<uint16_t>(c.B * 0xFFFFu / a), c.A};
}

}  // namespace image

#endif  // IMAGE_COLOR_H_
