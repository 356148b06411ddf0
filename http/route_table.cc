/*
 * Maps exact request paths to handlers and decides, for one request, between a handler, a redirect
 * to the canonical path and a 404. Handle fills the map, and its faults end the process through
 * registrationFault. Decide drives the rest: it cleans the path, then either builds a redirect
 * from RedirectLocation and RedirectReply or asks Find.
 */
#include "http/route_table.h"

#include <cstdlib>
#include <utility>

#include "http/canonical.h"
#include "http/log.h"
#include "http/status.h"

namespace http {
namespace {

[[noreturn]] void registrationFault(std::string_view what, std::string_view path) {
  std::string msg = "http: ";
  msg += what;
  msg += " \"";
  msg += path;
  msg += '"';
  LogLine(msg);
  std::abort();
}

}  // namespace

void RouteTable::Handle(std::string path, Handler h) {
  if (path.empty()) registrationFault("invalid pattern", path);
  if (!h) registrationFault("nil handler for", path);
  // Checked first because emplace on a key already present would keep the old handler without a
  // sign.
  if (routes_.contains(path)) registrationFault("multiple registrations for", path);
  routes_.emplace(std::move(path), std::move(h));
}

const Handler* RouteTable::Find(std::string_view path) const {
  // std::less<> lets the map compare the view itself, with no temporary string. The pointer given
  // stays good as the map grows, since its nodes do not move.
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

RouteTable& DefaultRoutes() {
  static RouteTable table;
  return table;
}

LayerReply NotFoundReply() {
  return LayerReply{
      .Status = kStatusNotFound,
      .Fields = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}},
      .Body = std::string(kNotFoundBody),
  };
}

LayerReply RedirectReply(std::string_view method, std::string_view location) {
  LayerReply r;
  r.Status = kStatusMovedPermanently;
  r.Fields.push_back({"Location", std::string(location)});
  if (method == "GET" || method == "HEAD") {
    r.Fields.push_back({"Content-Type", "text/html; charset=utf-8"});
  }
  if (method == "GET") {
    r.Body = "<a href=\"";
    r.Body += HtmlEscape(location);
    r.Body += "\">";
    r.Body += ReasonPhrase(kStatusMovedPermanently);
    r.Body += "</a>.\n\n";
  }
  return r;
}

std::string RedirectLocation(std::string_view canonical_path, const Request& req) {
  std::string loc = EncodeLocationPath(canonical_path);
  // Tests the flag, not the text, so that an empty query keeps its mark: "//pippo?" goes to
  // "/pippo?".
  if (req.HasQuery) {
    loc += '?';
    loc += EncodeLocationQuery(req.RawQuery);
  }
  return loc;
}

Dispatch Decide(const Request& req, const RouteTable& table) {
  Dispatch d;
  if (req.Method != "CONNECT") {
    std::string canonical = CleanPath(req.Path);
    if (canonical != req.Path) {
      d.What = Dispatch::Kind::kRedirect;
      d.Reply = RedirectReply(req.Method, RedirectLocation(canonical, req));
      return d;
    }
  }
  d.Target = table.Find(req.Path);
  if (d.Target != nullptr) {
    d.What = Dispatch::Kind::kHandler;
  } else {
    d.What = Dispatch::Kind::kNotFound;
    d.Reply = NotFoundReply();
  }
  return d;
}

}  // namespace http
