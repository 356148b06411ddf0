#ifndef PNG_EXPAND_H_
#define PNG_EXPAND_H_

// Turns unfiltered PNG rows into rows of the picture kind they decode to
// (see decode.h for the table).

#include <cstdint>
#include <optional>
#include <span>

#include "image/picture.h"
#include "png/header.h"

namespace png {

// The tRNS key of a grey or truecolour picture at the picture's own bit
// depth: each stored 16-bit sample cut to its low BitDepth bits, so that
// it compares directly with the samples of a row.
struct ColourKey {
  uint16_t R = 0;  // the grey for greyscale pictures
  uint16_t G = 0;
  uint16_t B = 0;
};

// The picture kind h decodes to; `keyed` says whether a tRNS came with it.
image::Kind OutputKind(const Header& h, bool keyed);

class RowExpander {
 public:
  // REQUIRES: key only for grey and truecolour pictures.
  RowExpander(const Header& h, std::optional<ColourKey> key);

  image::Kind Kind() const { return kind_; }

  // Writes the `columns` pixels of the unfiltered row `raw` into the picture
  // row `out`, pixel i at column x0 + i * dx.
  // REQUIRES: raw.size() >= h.RowBytes(columns); out holds the picture's
  // full width, x0 + (columns - 1) * dx < width.
  void Expand(std::span<const uint8_t> raw, uint32_t columns, uint32_t x0, uint32_t dx,
              std::span<uint8_t> out) const;

 private:
  Header h_;
  std::optional<ColourKey> key_;
  image::Kind kind_;
};

}  // namespace png

#endif  // PNG_EXPAND_H_
