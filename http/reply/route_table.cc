#include "http/reply/route_table.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "http/reply/canonical.h"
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

void RouteTable::Handle(std::string path, Handler h) {
  if (path.empty()) registrationFault("invalid pattern", path);
  if (!h) registrationFault("nil handler for", path);
  if (routes_.contains(path)) registrationFault("multiple registrations for", path);
  routes_.try_emplace(std::move(path)).first->second.handler = std::move(h);
}

// std::less<> lets the map compare a string_view directly, so a lookup builds no string. The
// entry's address stays valid when other paths are added.
const RouteTable::Entry* RouteTable::Find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void HandlerTiming::Record(std::chrono::nanoseconds took) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const uint32_t sample = us > UINT32_MAX / 4 ? UINT32_MAX / 4 : static_cast<uint32_t>(us);
  const uint32_t old = recent_us_.load(std::memory_order_relaxed);
  // Each call weighs a quarter: a handler that turns long is moved off the
  // loops within a few calls, and back once it is quick again. An average
  // that stays put is not stored again, so that threads calling the same
  // quick handler do not pass its cache line to and fro.
  const uint32_t next = (old * 3 + sample) / 4;
  if (next != old) recent_us_.store(next, std::memory_order_relaxed);
}

RouteTable& DefaultRoutes() {
  static RouteTable table;
  return table;
}

void WriteNotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(kStatusNotFound);
  (void)w.Write(kNotFoundBody);
}

void WriteRedirect(ResponseWriter& w, std::string_view method, std::string_view location) {
  w.Header().Set("Location", location);
  if (method == "GET" || method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(kStatusMovedPermanently);
  if (method == "GET") {
    std::string body = "<a href=\"";
    body += HtmlEscape(location);
    body += "\">";
    body += ReasonPhrase(kStatusMovedPermanently);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

std::string RedirectLocation(std::string_view canonical_path, const Request& req) {
  std::string loc = EncodeLocationPath(canonical_path);
  // Tests the flag and not the text, so an empty query keeps its mark: "//pippo?" goes to
  // "/pippo?".
  if (req.HasQuery) {
    loc += '?';
    loc += EncodeLocationQuery(req.RawQuery);
  }
  return loc;
}

Route FindRoute(const Request& req, const RouteTable& table) {
  // A path the reader found canonical needs no look.
  if (req.Method != "CONNECT" && !req.PathIsClean) {
    std::string canonical = CleanPath(req.Path);
    if (canonical != req.Path) return Route{.RedirectTo = RedirectLocation(canonical, req)};
  }
  const RouteTable::Entry* e = table.Find(req.Path);
  if (e == nullptr) return Route{};
  return Route{.HandlerFound = &e->handler, .Timing = &e->timing};
}

void ServeRoute(const Route& route, ResponseWriter& w, const Request& req) {
  if (route.HandlerFound != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    (*route.HandlerFound)(w, req);
    // A call that asks to be made again has done little yet: it says
    // nothing of the handler's time.
    if (!w.RetryAsked()) route.Timing->Record(std::chrono::steady_clock::now() - start);
  } else if (!route.RedirectTo.empty()) {
    WriteRedirect(w, req.Method, route.RedirectTo);
  } else {
    WriteNotFound(w);
  }
}

}  // namespace http
