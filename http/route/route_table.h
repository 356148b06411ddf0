#ifndef HTTP_ROUTE_ROUTE_TABLE_H_
#define HTTP_ROUTE_ROUTE_TABLE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/core/request.h"

namespace http {

class ResponseWriter;

// Writes the reply to one request. May run in several threads at once.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Where a route's handler runs, as its registration says. A quick handler
// runs on the connection's event loop, where a light request costs no hop
// to another thread; a long one (it computes for long, or may block) runs
// on the handler pool, so that the loop goes on with its other connections.
enum class Runs { kQuick, kLong };

// Exact request paths to handlers. Filled before serving begins and only
// read afterwards, so lookups take no lock.
class RouteTable {
 public:
  // Registers h for path, to run where runs says. An empty path, an empty
  // h or a path registered already is a programming error: it is logged and
  // the process aborts. REQUIRES: no thread is serving from this table yet.
  void Handle(std::string path, Handler h, Runs runs = Runs::kQuick);

  // What is registered for exactly path (bytes compared, letter case
  // significant), or nullptr.
  struct Entry {
    Handler handler;
    Runs runs = Runs::kQuick;
  };
  const Entry* Find(std::string_view path) const;

 private:
  std::map<std::string, Entry, std::less<>> routes_;
};

inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// Writes the not-found reply into w as a handler would: 404,
// "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and kNotFoundBody. The layer completes
// it like any other reply (Date, Content-Length, HEAD).
void WriteNotFound(ResponseWriter& w);

// Writes a 301 to location (already safe for a header) into w. GET and HEAD
// also get "Content-Type: text/html; charset=utf-8", and GET the body
//   <a href="LOCATION">Moved Permanently</a>.\n\n
// with LOCATION HTML-escaped; other methods get no body.
void WriteRedirect(ResponseWriter& w, std::string_view method, std::string_view location);

// The Location for a request whose path is not canonical: the canonical
// path, then "?" and the query when the request had one, both encoded.
std::string RedirectLocation(std::string_view canonical_path, const Request& req);

// Where a request goes. CONNECT looks its path up as read; any other method
// has it made canonical first and, when that changes it, is redirected.
// Then an exact lookup gives the handler, or neither (not found). The
// method plays no other part. The "*" target is answered before this.
struct Route {
  const Handler* HandlerFound = nullptr;  // the handler to call, or null
  Runs Where = Runs::kQuick;              // of HandlerFound; the layer's own replies are quick
  std::string RedirectTo;                 // the Location, when redirected
};
Route FindRoute(const Request& req, const RouteTable& table);

// Answers req into w as route says: calls its handler, or writes the
// redirect or the not-found reply. The one dispatch of the layer.
void ServeRoute(const Route& route, ResponseWriter& w, const Request& req);

}  // namespace http

#endif  // HTTP_ROUTE_ROUTE_TABLE_H_
