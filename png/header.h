#ifndef PNG_HEADER_H_
#define PNG_HEADER_H_

// The IHDR chunk, the rules on it and what follows from it:
//
//   IHDR = width:u32be height:u32be bit-depth:u8 colour-type:u8
//          compression:u8 filter:u8 interlace:u8
//
// The encoder and the decoder hold to the same rules: the decoder checks a
// header it reads with ParseHeader, the encoder one it is about to write
// with CheckHeader, which ParseHeader applies too.

#include <array>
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

// The largest width or height a picture may have.
inline constexpr uint32_t kMaxDimension = 0x7FFFFFFF;

// Whether a picture may be v pixels wide or high: 1 to kMaxDimension.
bool ValidDimension(int64_t v);

// The rules on the fields of a header, in this order: kBadSize for a
// width or height that ValidDimension refuses, kBadDepthColour for a pair
// AllowedDepth refuses, kTooLarge when the image data's byte count
// overflows.
[[nodiscard]] Error CheckHeader(const Header& h);

struct ParsedHeader {
  Error Err = Error::kOk;
  Header Value;
};

// Parses the 13 data bytes of IHDR and checks them: kBadIhdr for another
// length, then CheckHeader's rules, then kBadCompression, kBadFilterMethod
// and kBadInterlace for methods other than 0 (and interlace 1).
ParsedHeader ParseHeader(std::span<const uint8_t> data);

// The 13 data bytes of IHDR for h, with compression and filter method 0.
std::array<uint8_t, 13> HeaderBytes(const Header& h);

// Whether the format allows bit depth `depth` with colour type `colour`:
//   0: 1 2 4 8 16   2: 8 16   3: 1 2 4 8   4: 8 16   6: 8 16
bool AllowedDepth(uint8_t colour, uint8_t depth);

// The number of bytes of filtered image data (filter bytes included) that
// h's picture holds, over all Adam7 passes when interlaced; nullopt when
// the count overflows.
std::optional<size_t> ImageDataBytes(const Header& h);

}  // namespace png

#endif  // PNG_HEADER_H_
