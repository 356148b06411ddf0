#ifndef SERVER_KOCH_H_
#define SERVER_KOCH_H_

// The koch web server's routes and handlers.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/request.h"
#include "http/reply/response.h"
#include "http/route/route_table.h"
#include "Server/serve.h"
#include "memory/budget.h"
#include "tortlet/tortlet.h"

namespace koch {

// The doubles nearest to pi/3 and 2pi/3, written out: dividing the double
// nearest pi would give one unit in the last place less, and the curve
// would not close on heading 0.
inline constexpr double kSmallTurn = std::bit_cast<double>(uint64_t{0x3FF0C152382D7366});
inline constexpr double kLargeTurn = std::bit_cast<double>(uint64_t{0x4000C152382D7366});

// The greeting page, 220 bytes of UTF-8.
extern const std::string_view kGreeting;

// The stored picture's page and the budget it draws on: what the pictures
// being decoded and encoded again, and their replies until they are sent,
// may hold together. Made by main before the server, so that it outlives
// every connection that waits on its budget.
class Pictures {
 public:
  // The picture at options.PicturePath, and a budget of
  // options.PictureBudgetBytes; 0 means half the memory the process may use
  // (memory::ProcessMemoryLimit), the rest being for the connections and
  // everything else.
  explicit Pictures(const Options& options);

  // Reads the picture, decodes it and sends it re-encoded
  // as PNG; a picture that cannot be opened or decoded gets a 500 reply.
  // What the picture and its reply take comes from the budget; a request
  // whose share is not free waits for it (without its thread), at most
  // 10 s, then gets the 500 reply.
  void pagePluto(http::ResponseWriter& w, const http::Request& r);

 private:
  const std::string path_;
  memory::Budget budget_;
};

// Registers "/pippo" (quick), "/pluto" and "/koch.png" (both long: they
// decode or draw, and encode, a picture), in that order. pictures must
// outlive the serving.
void RegisterRoutes(http::RouteTable& routes, Pictures& pictures);

// Writes the greeting page.
void pagePippo(http::ResponseWriter& w, const http::Request& r);
// Draws the level-4 Koch curve on a new 500 x 500 canvas and sends it as PNG.
void kochImage(http::ResponseWriter& w, const http::Request& r);

// A Koch curve of level liv whose every straight segment walks lung; its
// bumps lie on the left of the turtle's heading. liv must be 0 or more.
// Works on anything that turns and walks like a tortlet::Tortlet, so that
// tests can watch each segment.
template <typename Turtle>
void kochCurve(Turtle& t, double lung, int64_t liv) {
  if (liv == 0) {
    t.Forward(lung);
    return;
  }
  const int64_t k = liv - 1;
  kochCurve(t, lung, k);
  t.Left(kSmallTurn);
  kochCurve(t, lung, k);
  t.Right(kLargeTurn);
  kochCurve(t, lung, k);
  t.Left(kSmallTurn);
  kochCurve(t, lung, k);
}

}  // namespace koch

#endif  // SERVER_KOCH_H_
