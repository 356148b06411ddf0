/*
 * Converts between the 13 IHDR bytes and a Header, and computes the filtered data size a header
 * implies. ParseHeader decodes the fields first and then runs CheckHeader, whose last step is
 * ImageDataBytes. That step relies on the earlier ones: the size test bounds the width for
 * RowBytes, and the depth test keeps out colour values that have no channel count.
 */
#include "png/header.h"

#include "png/adam7.h"
#include "png/bytes.h"

namespace png {
namespace {

// Adds the bytes of `rows` filtered rows of `columns` pixels to total;
// false on overflow.
bool addPass(const Header& h, uint32_t columns, uint32_t rows, size_t& total) {
  // An empty pass has no filter bytes either, and leaving here keeps a zero out of the division
  // below.
  if (columns == 0 || rows == 0) return true;
  const size_t line = h.RowBytes(columns) + 1;
  // Tested by division, since the product itself could wrap and look small.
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
  // Reached by a value cast from a byte, such as 1, that names no colour type.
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

bool ValidDimension(int64_t v) { return v >= 1 && v <= int64_t{kMaxDimension}; }

Error CheckHeader(const Header& h) {
  if (!ValidDimension(h.Width) || !ValidDimension(h.Height)) return Error::kBadSize;
  if (!AllowedDepth(static_cast<uint8_t>(h.Colour), h.BitDepth)) return Error::kBadDepthColour;
  if (!ImageDataBytes(h)) return Error::kTooLarge;
  return Error::kOk;
}

ParsedHeader ParseHeader(std::span<const uint8_t> data) {
  if (data.size() != 13) return {.Err = Error::kBadIhdr};
  // The colour byte is kept as read; CheckHeader refuses any value the
  // enumeration does not name.
  const Header h{.Width = Load32(data.data()),
                 .Height = Load32(data.data() + 4),
                 .BitDepth = data[8],
                 .Colour = static_cast<ColourType>(data[9]),
                 .Interlaced = data[12] == 1};
  if (const Error e = CheckHeader(h); e != Error::kOk) return {.Err = e};
  if (data[10] != 0) return {.Err = Error::kBadCompression};
  if (data[11] != 0) return {.Err = Error::kBadFilterMethod};
  // An interlace byte of 2 was decoded above as not interlaced, so this test alone refuses it.
  if (data[12] > 1) return {.Err = Error::kBadInterlace};
  return {.Value = h};
}

// Checks nothing: an invalid h is written as it stands.
std::array<uint8_t, 13> HeaderBytes(const Header& h) {
  std::array<uint8_t, 13> out{};
  Store32(out.data(), h.Width);
  Store32(out.data() + 4, h.Height);
  out[8] = h.BitDepth;
  out[9] = static_cast<uint8_t>(h.Colour);
  out[12] = h.Interlaced ? 1 : 0;
  return out;  // compression 0, filter 0
}

std::optional<size_t> ImageDataBytes(const Header& h) {
  size_t total = 0;
  if (!h.Interlaced) {
    if (!addPass(h, h.Width, h.Height, total)) return std::nullopt;
    return total;
  }
  // Each pass rounds its rows up to bytes and has its own filter bytes, so the sum can exceed the
  // plain size: 2 x 2 grey 8 takes 2 + 2 + 3 = 7 bytes here, against 6 without interlacing.
  for (const Adam7Pass& p : kAdam7) {
    if (!addPass(h, p.Columns(h.Width), p.Rows(h.Height), total)) return std::nullopt;
  }
  return total;
}

}  // namespace png
