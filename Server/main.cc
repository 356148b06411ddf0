// koch: a tiny web server on port 3000.

#include <cstddef>
#include <cstdio>
#include <string>

#include "Server/koch.h"
#include "http/route/route_table.h"
#include "http/serving/process.h"
#include "http/serving/server.h"

int main() {
  // The process-wide settings, in one value applied before any thread
  // starts: serving's own (an allocator arena per loop, the open-file
  // limit, traced throws), then the picture routes' allocator thresholds.
  http::ProcessOptions options = http::ServingOptions();
  // Blocks of 4 MiB and more are mapped for each allocation and unmapped
  // when freed. Left to itself, glibc raises that threshold to the size of
  // the last block freed (up to 32 MiB), and then keeps freed pictures in
  // each thread's arena: the process would hold a large picture's worth per
  // thread after the budget had been given back. Smaller blocks stay in the
  // arenas, where the next request finds them without faulting pages in.
  options.MapThreshold = std::size_t{4} << 20;
  // Free memory at the top of an arena goes back to the system once it
  // passes 32 MiB. Fixing the map threshold leaves this at glibc's 128 KiB;
  // as the arenas hold only blocks below 4 MiB, about one request's worth
  // per thread, keeping them saves each request faulting those pages in.
  options.TrimThreshold = std::size_t{32} << 20;
  http::ApplyProcessOptions(options);

  // Before the server, so that they outlive its connections.
#ifdef KOCH_PICTURE_BUDGET_BYTES
  koch::Pictures pictures(KOCH_PICTURE_BUDGET_BYTES);
#else
  koch::Pictures pictures;
#endif
  http::RouteTable routes;
  koch::RegisterRoutes(routes, pictures);

  // Printed, and flushed, before the port opens.
  std::fputs("Listening on http://localhost:3000\n", stdout);
  std::fflush(stdout);

  http::Server server(routes, "koch-http-port-");
  server.Addr = ":3000";
#ifdef KOCH_HEAD_BUDGET_BYTES
  server.HeadBudgetBytes = KOCH_HEAD_BUDGET_BYTES;
#endif
  // Serving has no end of its own: reaching the end means it failed.
  std::string msg;
  if (const std::error_code ec = server.Listen()) {
    msg = "koch: listen on " + server.Addr + ": " + ec.message() + "\n";
  } else {
    msg = "koch: serving stopped: " + server.Serve().message() + "\n";
  }
  std::fputs(msg.c_str(), stderr);
  return 1;
}
