// koch: a tiny web server on port 3000.

#include <cstdio>
#include <string>

#include "Server/koch.h"
#include "http/diag/log.h"
#include "http/reply/route_table.h"
#include "http/serving/process.h"
#include "http/serving/server.h"

int main() {
  // The process-wide settings, before any thread starts: serving's, then
  // the picture routes' allocator thresholds.
  http::SetUpProcess();
  koch::TuneAllocator();
  koch::RegisterRoutes(http::DefaultRoutes());
  // Printed, and flushed, before the port opens.
  std::fputs("Listening on http://localhost:3000\n", stdout);
  std::fflush(stdout);

  http::Server server;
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
