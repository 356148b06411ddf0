/*
 * Maps exact request paths to handlers and turns a request into a reply in two steps. FindRoute
 * decides between handler, redirect and not found without writing anything, and ServeRoute acts on
 * that decision. A Route points into the table, so the table must outlive it.
 */
#include "http/route/route_table.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "http/route/canonical.h"
#include "http/diag/log.h"
#include "http/reply/response.h"
#include "http/core/status.h"

namespace http {
namespace {

[[noreturn]] void registrationFault(std::string_view what, std::string_view path) {
  std::string msg = "http: ";
  msg += what;
  msg += " \"";
  msg += path;
  msg += '"';
  LogLineTo(STDERR_FILENO, msg);  // written before the abort
  std::abort();
}

}  // namespace

// The checks run before path is moved from, since the fault message quotes it. try_emplace alone
// would silently keep the older handler on a duplicate.
void RouteTable::Handle(std::string path, Handler h, Runs runs) {
  if (path.empty()) registrationFault("empty route path", path);
  if (!h) registrationFault("empty handler for", path);
  if (routes_.contains(path)) registrationFault("multiple registrations for", path);
  routes_.try_emplace(std::move(path), Entry{.handler = std::move(h), .runs = runs});
}

// The map's transparent comparison finds a string_view without building a string.
const RouteTable::Entry* RouteTable::Find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void WriteNotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(kStatusNotFound);
  w.Write(kNotFoundBody);
}

void WriteRedirect(ResponseWriter& w, std::string_view method, std::string_view location) {
  w.Header().Set("Location", location);
  if (method == "GET" || method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(kStatusMovedPermanently);
  if (method == "GET") {
    std::string body = "<a href=\"";
    // A query may still hold quotes and angle brackets, so a '"' becomes "&#34;" here and cannot
    // end the href.
    body += HtmlEscape(location);
    body += "\">";
    body += ReasonPhrase(kStatusMovedPermanently);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

std::string RedirectLocation(std::string_view canonical_path, const Request& req) {
  std::string loc = EncodeLocationPath(canonical_path);
  // Tests the flag and not the text, so "/a//b?" redirects to "/a/b?" with its bare "?" kept.
  if (req.HasQuery) {
    loc += '?';
    loc += EncodeLocationQuery(req.RawQuery);
  }
  return loc;
}

Route FindRoute(const Request& req, const RouteTable& table) {
  // A path the reader found canonical needs no look.
  if (req.Method != "CONNECT" && !req.PathIsClean) {
    // The redirect is chosen before any lookup, so "/x/../b" is sent to "/b" even when nothing is
    // registered there.
    std::string canonical = CleanPath(req.Path);
    if (canonical != req.Path) return Route{.RedirectTo = RedirectLocation(canonical, req)};
  }
  const RouteTable::Entry* e = table.Find(req.Path);
  if (e == nullptr) return Route{};
  return Route{.HandlerFound = &e->handler, .Where = e->runs};
}

void ServeRoute(const Route& route, ResponseWriter& w, const Request& req) {
  if (route.HandlerFound != nullptr) {
    (*route.HandlerFound)(w, req);
  } else if (!route.RedirectTo.empty()) {
    // An empty RedirectTo can stand for no redirect because CleanPath yields at least "/".
    WriteRedirect(w, req.Method, route.RedirectTo);
  } else {
    WriteNotFound(w);
  }
}

}  // namespace http
