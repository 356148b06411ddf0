#include "png/header.h"

#include "png/adam7.h"

namespace png {
namespace {

uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Adds the bytes of `rows` filtered rows of `columns` pixels to total;
// false on overflow.
bool addPass(const Header& h, uint32_t columns, uint32_t rows, size_t& total) {
  if (columns == 0 || rows == 0) return true;
  const size_t line = h.RowBytes(columns) + 1;
  if (line > SIZE_MAX / rows) return false;
  const size_t bytes = line * rows;
  if (bytes > SIZE_MAX - total) return false;
  total += bytes;
  return true;
}

}  // namespace

int Header::Channels() const {
  switch (Colour) {
    case ColourType::kGrey:
    case ColourType::kIndexed:
      return 1;
    case ColourType::kGreyAlpha:
      return 2;
    case ColourType::kTruecolour:
      return 3;
    case ColourType::kTruecolourAlpha:
      return 4;
  }
  return 0;
}

size_t Header::RowBytes(uint32_t width) const {
  // At most (2^31 - 1) * 64 bits: no overflow in 64 bits.
  return (static_cast<size_t>(width) * static_cast<size_t>(BitsPerPixel()) + 7) / 8;
}

bool AllowedDepth(uint8_t colour, uint8_t depth) {
  switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

ParsedHeader ParseHeader(std::span<const uint8_t> data) {
  if (data.size() != 13) return {.Err = Error::kBadIhdr};
  const uint32_t width = load32(data.data());
  const uint32_t height = load32(data.data() + 4);
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    return {.Err = Error::kBadSize};
  }
  const uint8_t depth = data[8];
  const uint8_t colour = data[9];
  if (!AllowedDepth(colour, depth)) return {.Err = Error::kBadDepthColour};
  if (data[10] != 0) return {.Err = Error::kBadCompression};
  if (data[11] != 0) return {.Err = Error::kBadFilterMethod};
  if (data[12] > 1) return {.Err = Error::kBadInterlace};
  Header h{.Width = width,
           .Height = height,
           .BitDepth = depth,
           .Colour = static_cast<ColourType>(colour),
           .Interlaced = data[12] == 1};
  if (!ImageDataBytes(h)) return {.Err = Error::kTooLarge};
  return {.Value = h};
}

std::optional<size_t> ImageDataBytes(const Header& h) {
  size_t total = 0;
  if (!h.Interlaced) {
    if (!addPass(h, h.Width, h.Height, total)) return std::nullopt;
    return total;
  }
  for (const Adam7Pass& p : kAdam7) {
    if (!addPass(h, p.Columns(h.Width), p.Rows(h.Height), total)) return std::nullopt;
  }
  return total;
}

}  // namespace png
