#ifndef PNG_HEADER_H_
#define PNG_HEADER_H_

// The IHDR chunk and what follows from it:
//
//   IHDR = width:u32be height:u32be bit-depth:u8 colour-type:u8
//          compression:u8 filter:u8 interlace:u8

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "png/errors.h"

namespace png {

enum class ColourType : uint8_t {
  kGrey = 0,
  kTruecolour = 2,
  kIndexed = 3,
  kGreyAlpha = 4,
  kTruecolourAlpha = 6,
};

struct Header {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t BitDepth = 0;
  ColourType Colour = ColourType::kGrey;
  bool Interlaced = false;

  // Samples per pixel: 1, 2, 3 or 4.
  int Channels() const;
  int BitsPerPixel() const { return Channels() * BitDepth; }
  // The unfilter distance: bytes per complete pixel, at least 1.
  size_t FilterBpp() const { return static_cast<size_t>((BitsPerPixel() + 7) / 8); }
  // Bytes of one row of `width` pixels, without the filter byte.
  // REQUIRES: width < 2^31.
  size_t RowBytes(uint32_t width) const;
};

struct ParsedHeader {
  Error Err = Error::kOk;
  Header Value;
};

// Parses and checks the 13 data bytes of IHDR.
ParsedHeader ParseHeader(std::span<const uint8_t> data);

// Whether the format allows bit depth `depth` with colour type `colour`:
//   0: 1 2 4 8 16   2: 8 16   3: 1 2 4 8   4: 8 16   6: 8 16
bool AllowedDepth(uint8_t colour, uint8_t depth);

// The number of bytes of filtered image data (filter bytes included) that
// h's picture holds, over all Adam7 passes when interlaced; nullopt when
// the count overflows.
std::optional<size_t> ImageDataBytes(const Header& h);

}  // namespace png

#endif  // PNG_HEADER_H_
