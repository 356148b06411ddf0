// A server on the HTTP layer with routes that fault and load tests need,
// on a free loopback port that it prints as "port N" once it listens.
//
//   test_server [--nofile N]
//
// --nofile N sets both open-file limits to N before listening, so that the
// server runs out of descriptors after a few connections.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/reply/response.h"
#include "http/route/route_table.h"
#include "http/diag/throw_trace.h"
#include "http/serving/server.h"

namespace {

void hello(http::ResponseWriter& w, const http::Request&) { w.Write("hello\n"); }

void throwingHandler(http::ResponseWriter& w, const http::Request&) {
  w.Write("never sent");
  throw std::runtime_error("handler fault on purpose");
}

int usage() {
  std::fputs("usage: test_server [--nofile N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--nofile" && i + 1 < argc) {
      const rlim_t n = std::strtoull(argv[++i], nullptr, 10);
      const rlimit r{n, n};
      if (n == 0 || setrlimit(RLIMIT_NOFILE, &r) != 0) {
        std::perror("test_server: setrlimit");
        return 1;
      }
    } else {
      return usage();
    }
  }

  process::ApplyProcessOptions(http::ServingOptions());
  http::InstallThrowTrace();
  http::RouteTable routes;
  routes.Handle("/hello", hello);
  routes.Handle("/hello-long", hello, http::Runs::kLong);
  routes.Handle("/throw", throwingHandler);

  // No port lock: each test server listens on a port of its own.
  http::Server server(routes, "");
  server.Addr = "127.0.0.1:0";
  if (const auto ec = server.Listen()) {
    std::fprintf(stderr, "test_server: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  const auto ec = server.Serve();
  std::fprintf(stderr, "test_server: %s\n", ec.message().c_str());
  return 1;
}
