/*
 * Converts 16- and 32-bit integers to and from bytes by shifts, so neither the host's byte order
 * nor the alignment of p matters.
 */
#ifndef PNG_BYTES_H_
#define PNG_BYTES_H_

// Integers as PNG stores them: big-endian, the most significant byte first.

#include <cstdint>

namespace png {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint32_t Load32(const uint8_t* p) {
  // Each byte is widened first: as an int, p[0] << 24 would reach the sign bit from 0x80 up.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace png

#endif  // PNG_BYTES_H_
