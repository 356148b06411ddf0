/*
 * Computes a picture's pixel byte count, checking each subtraction and multiplication against its
 * limit beforehand, so an oversized rectangle gives nullopt and not a wrapped number.
 */
#include "image/picture.h"

#include <limits>

namespace image {

std::optional<size_t> PixelBytes(Kind k, const Rectangle& r) {
  if (r.X1 < r.X0 || r.Y1 < r.Y0) return std::nullopt;
  if (r.Empty()) return 0;
  // Width() and Height() themselves must not overflow.
  if (r.X0 < 0 && r.X1 > std::numeric_limits<int64_t>::max() + r.X0) return std::nullopt;
  if (r.Y0 < 0 && r.Y1 > std::numeric_limits<int64_t>::max() + r.Y0) return std::nullopt;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const auto w = static_cast<uint64_t>(r.Width());
  const auto h = static_cast<uint64_t>(r.Height());
  const auto bpp = static_cast<uint64_t>(BytesPerPixel(k));
  if (w > kMax / bpp) return std::nullopt;
  const uint64_t stride = w * bpp;
  // Empty rectangles have already returned, so stride is at least 1 and the division is defined.
  if (h > kMax / stride) return std::nullopt;
  return static_cast<size_t>(stride * h);
}

}  // namespace image
