#include "tortlet/tortlet.h"

#include <cmath>
#include <limits>

namespace tortlet {

int64_t Trunc64(double d) {
  // A cast is defined only for values whose truncation fits; the negated
  // test also catches NaN.
  constexpr double kLimit = 0x1p63;
  if (!(std::fabs(d) < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Tortlet NewTortlet(image::Canvas& i, Position starting) {
  Tortlet t;
  t.Image = &i;
  t.Pos = starting;
  return t;
}

void Tortlet::Right(double radians) { Orientation = Orientation + radians; }

void Tortlet::Left(double radians) { Right(-radians); }

void Tortlet::Forward(double dist) {
  const int64_t n = Trunc64(dist);
  if (n <= 0) return;
  // The heading cannot change during the walk.
  const double s = std::sin(Orientation);
  const double c = std::cos(Orientation);
  for (int64_t i = 0; i < n; ++i) {
    if (Pen) Image->Set(Trunc64(Pos.X), Trunc64(Pos.Y), Color);
    // One rounded addition per coordinate and step, never a product with i.
    Pos.X = s + Pos.X;
    Pos.Y = (-c) + Pos.Y;
  }
}

}  // namespace tortlet
