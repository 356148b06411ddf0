#include "Server/serve.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "Server/koch.h"
#include "http/diag/throw_trace.h"
#include "http/route/route_table.h"
#include "http/serving/server.h"
#include "process/process.h"

namespace koch {

int Serve(const Options& options) {
  // The process-wide settings, in one value applied before any thread
  // starts: serving's own (an allocator arena per loop, the open-file
  // limit), then the picture routes' allocator thresholds.
  process::ProcessOptions process = http::ServingOptions();
  // Blocks of 4 MiB and more are mapped for each allocation and unmapped
  // when freed. Left to itself, glibc raises that threshold to the size of
  // the last block freed (up to 32 MiB), and then keeps freed pictures in
  // each thread's arena: the process would hold a large picture's worth per
  // thread after the budget had been given back. Smaller blocks stay in the
  // arenas, where the next request finds them without faulting pages in.
  process.MapThreshold = std::size_t{4} << 20;
  // Free memory at the top of an arena goes back to the system once it
  // passes 32 MiB. Fixing the map threshold leaves this at glibc's 128 KiB;
  // as the arenas hold only blocks below 4 MiB, about one request's worth
  // per thread, keeping them saves each request faulting those pages in.
  process.TrimThreshold = std::size_t{32} << 20;
  process::ApplyProcessOptions(process);
  // A handler that throws is logged with the stack where it threw.
  http::InstallThrowTrace();

  // Before the server, so that they outlive its connections.
  Pictures pictures(options);
  http::RouteTable routes;
  RegisterRoutes(routes, pictures);

  // Printed, and flushed, before the port opens.
  const std::string port = std::to_string(options.Port);
  std::fputs(("Listening on http://localhost:" + port + "\n").c_str(), stdout);
  std::fflush(stdout);

  http::Server server(routes, options.PortLockPrefix);
  server.Addr = ":" + port;
  server.HeadBudgetBytes = options.HeadBudgetBytes;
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

}  // namespace koch
