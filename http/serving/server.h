#ifndef HTTP_SERVING_SERVER_H_
#define HTTP_SERVING_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "http/route/route_table.h"
#include "process/process.h"

namespace http {

// An HTTP/1.1 server over plain TCP: one event loop per CPU the process may
// use, each run by one thread and with its own listener on the address, and
// every connection served on the loop that accepted it; the handlers of
// routes that run long run on a pool of threads (docs/serving.md). No time
// limits and no cap on connections.
class Server {
 public:
  // Serves from routes, which must outlive the server. port_lock_prefix
  // names the lock that keeps a port to one server among those that use
  // the same prefix (the prefix and the port); empty for no lock, where
  // only the check that nothing listens guards the port.
  Server(const RouteTable& routes, std::string port_lock_prefix);

  // Addr: ":port" listens on every local address (IPv6 and IPv4 both
  // where the machine has IPv6); "host:port" on that address only.
  // Port 0 picks a free port.
  std::string Addr;
  // The bytes that buffered request heads may hold beyond each
  // connection's own few KiB, all connections together; 0 means a 32nd of
  // the memory the process may use (memory::ProcessMemoryLimit); at least
  // 4 MiB. Read by Listen().
  size_t HeadBudgetBytes = 0;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners; fails while anything else listens on the address.
  std::error_code Listen();
  // The port listened on, once Listen() succeeded.
  uint16_t Port() const;
  // Accepts and serves until accepting fails for good or Stop() is called;
  // returns the error that ended it.
  std::error_code Serve();
  // Ends Serve() from any thread; open connections are cut.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What serving relies on of the process (process::ApplyProcessOptions):
// an allocator arena per event loop, the open-file limit raised. Handler
// faults are logged with the stack of their throw once the program has
// called InstallThrowTrace (http/diag/throw_trace.h) and links the throw
// hook.
process::ProcessOptions ServingOptions();

}  // namespace http

#endif  // HTTP_SERVING_SERVER_H_
