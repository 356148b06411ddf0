#ifndef TORTLET_TORTLET_H_
#define TORTLET_TORTLET_H_

// A turtle that walks a pen over a canvas one unit step at a time.

#include <cstdint>

#include "image/color.h"
#include "image/picture.h"

namespace tortlet {

// A point in canvas coordinates: x grows to the right, y downwards.
struct Position {
  double X = 0;
  double Y = 0;
};

// One turtle. Its fields are open: set them directly to lift the pen,
// change its colour or put the turtle somewhere else.
struct Tortlet {
  // The canvas the pen draws on; not owned. Must point to a canvas whenever
  // Forward runs with the pen down.
  image::Canvas* Image = nullptr;
  Position Pos;
  // Heading in radians: 0 points towards smaller y, positive turns are
  // clockwise on the canvas. Never reduced to a range.
  double Orientation = 0;
  image::Color Color = image::kBlack;
  // True while the pen is down.
  bool Pen = true;

  // Turn the heading clockwise (Right) or anticlockwise (Left) by
  // radians; a negative angle turns the other way, and Left(a) is Right(-a).
  void Right(double radians);
  void Left(double radians);
  // Walks trunc(dist) unit steps along the heading, plotting the pixel under
  // the pen before each step while the pen is down. The point the last step
  // reaches is not plotted. No steps for dist below 1, NaN or infinite.
  void Forward(double dist);
};

// A turtle on canvas i at starting, heading 0, with a black pen down.
// Touches no pixel.
Tortlet NewTortlet(image::Canvas& i, Position starting);

// d truncated toward zero to a signed 64-bit integer; NaN, infinities and
// magnitudes of 2^63 or more give the smallest signed 64-bit integer.
int64_t Trunc64(double d);

}  // namespace tortlet

#endif  // TORTLET_TORTLET_H_
