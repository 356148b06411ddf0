#ifndef PNG_ADAM7_H_
#define PNG_ADAM7_H_

// The seven passes of Adam7 interlacing. Pass p holds the pixels at
//   x = X0 + i * Dx,  y = Y0 + j * Dy
// in the order of rows j and columns i.

#include <array>
#include <cstdint>

namespace png {

struct Adam7Pass {
  uint32_t X0, Y0, Dx, Dy;

  // The pass's width or height in a picture of `size` pixels.
  uint32_t Columns(uint32_t width) const { return width > X0 ? (width - X0 + Dx - 1) / Dx : 0; }
  uint32_t Rows(uint32_t height) const { return height > Y0 ? (height - Y0 + Dy - 1) / Dy : 0; }
};

inline constexpr std::array<Adam7Pass, 7> kAdam7 = {{
    {0, 0, 8, 8},
    {4, 0, 8, 8},
    {0, 4, 4, 8},
    {2, 0, 4, 4},
    {0, 2, 2, 4},
    {1, 0, 2, 2},
    {0, 1, 1, 2},
}};

}  // namespace png

#endif  // PNG_ADAM7_H_
