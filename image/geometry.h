#ifndef IMAGE_GEOMETRY_H_
#define IMAGE_GEOMETRY_H_

#include <cstdint>

namespace image {

// The pixels from (X0, Y0) included to (X1, Y1) excluded; x grows to the
// right, y downwards.
struct Rectangle {
  int64_t X0 = 0;
  int64_t Y0 = 0;
  int64_t X1 = 0;
  int64_t Y1 = 0;

  // REQUIRES: X0 <= X1 and Y0 <= Y1.
  int64_t Width() const { return X1 - X0; }
  int64_t Height() const { return Y1 - Y0; }

  bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
  bool Contains(int64_t x, int64_t y) const {
    return X0 <= x && x < X1 && Y0 <= y && y < Y1;
  }
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

}  // namespace image

#endif  // IMAGE_GEOMETRY_H_
