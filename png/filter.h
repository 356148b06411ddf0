#ifndef PNG_FILTER_H_
#define PNG_FILTER_H_

// The five PNG row filters, the choice among them and their inverse.
//
// A filtered byte is predicted from three neighbours of the raw byte x:
//   a  the byte bpp places to the left in the same row (0 in the first pixel)
//   b  the byte above, in the previous row (0 in the first row)
//   c  the byte above a (0 where a or b is 0 by position)
// and written modulo 256 as x minus the prediction.
//
// Everywhere below, `prev` is the raw previous row; an empty span stands for
// a row of zeros (the first row). `bpp` is the number of bytes of a complete
// pixel, 1 for pictures below 8 bits per pixel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace png {

// The filter type byte that starts every row of the image data.
enum class FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The Paeth predictor: whichever of a, b, c is nearest to a + b - c,
// ties going to a, then b.
uint8_t PaethPredictor(uint8_t a, uint8_t b, uint8_t c);

// Writes row filtered with type into out.
// REQUIRES: out.size() == row.size(); prev empty or prev.size() == row.size();
// bpp >= 1.
void ApplyFilter(FilterType type, std::span<const uint8_t> row, std::span<const uint8_t> prev,
                 size_t bpp, std::span<uint8_t> out);

// The cost of each filter on row, indexed by filter type: the sum of the
// absolute values of its output bytes, each read as a signed 8-bit value.
// REQUIRES: as for ApplyFilter.
std::array<uint64_t, 5> FilterCosts(std::span<const uint8_t> row, std::span<const uint8_t> prev,
                                    size_t bpp);

// The filter of the smallest cost. Filters are tried in the order Up,
// Paeth, None, Sub, Average; a later one wins only with a strictly smaller
// cost. REQUIRES: as for ApplyFilter.
FilterType ChooseFilter(std::span<const uint8_t> row, std::span<const uint8_t> prev, size_t bpp);

// Writes row filtered with the filter ChooseFilter picks into out and
// returns that filter. REQUIRES: as for ApplyFilter; out overlaps neither
// row nor prev.
FilterType FilterRow(std::span<const uint8_t> row, std::span<const uint8_t> prev, size_t bpp,
                     std::span<uint8_t> out);

// Undoes filter `type` on row in place. Returns false, leaving row
// unspecified, when type is above 4 or prev is neither empty nor as long as
// row. REQUIRES: bpp >= 1.
[[nodiscard]] bool Unfilter(uint8_t type, std::span<uint8_t> row, std::span<const uint8_t> prev,
                            size_t bpp);

// Undoes the filters of the rows of image data in `data` in place: rows of
// a filter type byte and `line` bytes, one after another (bytes after the
// last whole row are left alone); prev is the raw row above the first. The
// same as Unfilter on each row in turn, only faster where rows that follow
// one another use Paeth, which are undone together. Returns false, leaving
// the rows unspecified, at a type above 4, or when prev is neither empty nor
// `line` bytes long. REQUIRES: bpp >= 1.
[[nodiscard]] bool UnfilterRows(std::span<uint8_t> data, size_t line,
                                std::span<const uint8_t> prev, size_t bpp);

}  // namespace png

#endif  // PNG_FILTER_H_
