#ifndef HTTP_ROUTE_TABLE_H_
#define HTTP_ROUTE_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

class ResponseWriter;

// Writes the reply to one request. May run in several threads at once.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Exact request paths to handlers. Filled before serving begins and only
// read afterwards, so lookups take no lock.
class RouteTable {
 public:
  // Registers h for path. An empty path, an empty h or a path registered
  // already is a programming error: it is logged and the process aborts.
  // REQUIRES: no thread is serving from this table yet.
  void Handle(std::string path, Handler h);

  // The handler registered for exactly path (bytes compared, letter case
  // significant), or nullptr.
  const Handler* Find(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// The process-wide table that the server dispatches through.
RouteTable& DefaultRoutes();

// A reply that the layer makes without a handler, in the form a handler
// would have written it: the layer completes it like any other (Date,
// Content-Length, HEAD), so a HEAD gets these fields without the body.
struct LayerReply {
  int Status = 200;
  std::vector<Field> Fields;  // in the order they are sent
  std::string Body;           // as written; not sent for HEAD
};

inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// 404, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and kNotFoundBody.
LayerReply NotFoundReply();

// 301 to location (already safe for a header). GET and HEAD also get
// "Content-Type: text/html; charset=utf-8", and GET the body
//   <a href="LOCATION">Moved Permanently</a>.\n\n
// with LOCATION HTML-escaped; other methods get no body.
LayerReply RedirectReply(std::string_view method, std::string_view location);

// The Location for a request whose path is not canonical: the canonical
// path, then "?" and the query when the request had one, both encoded.
std::string RedirectLocation(std::string_view canonical_path, const Request& req);

// What to do with one request.
struct Dispatch {
  enum class Kind : uint8_t { kHandler, kRedirect, kNotFound };
  Kind What = Kind::kNotFound;
  const Handler* Target = nullptr;  // kHandler: the handler to call
  LayerReply Reply;                 // kRedirect, kNotFound: the reply
};

// Routes req: CONNECT looks its path up as read; any other method has it
// made canonical first and, when that changes it, gets the redirect. Then
// an exact lookup gives the handler or the not-found reply. The method
// plays no other part. The "*" target is answered before this is asked.
Dispatch Decide(const Request& req, const RouteTable& table);

}  // namespace http

#endif  // HTTP_ROUTE_TABLE_H_
