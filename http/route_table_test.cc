/*
 * Checks the routing layer without a server or a socket: table lookups, the bytes of the 404 and
 * 301 replies, and the choice that Decide makes. Handlers are empty functions, compared by address
 * through pageOf and not called. The table test of Decide takes its expected redirects from
 * RedirectReply, whose exact bytes have a test of their own.
 */
#include "http/route_table.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using Page = void (*)(ResponseWriter&, const Request&);

void pageA(ResponseWriter&, const Request&) {}
void pageB(ResponseWriter&, const Request&) {}
void pageC(ResponseWriter&, const Request&) {}

// The function a found handler wraps, or nullptr.
Page pageOf(const Handler* h) {
  if (h == nullptr) return nullptr;
  // A function given to Handle is stored as a plain function pointer, and target gives it back
  // only when asked for exactly that type; another kind of callable gives null.
  const Page* p = h->target<Page>();
  return p == nullptr ? nullptr : *p;
}

RouteTable kochRoutes() {
  RouteTable t;
  t.Handle("/pippo", pageA);
  t.Handle("/pluto", pageB);
  t.Handle("/koch.png", pageC);
  return t;
}

TEST(RouteTable, FindIsExact) {
  const RouteTable table = kochRoutes();
  // Near misses around the registered paths: other letter case, a slash more, a byte less or more.
  // None may match, since the lookup neither folds case nor takes a path as a prefix.
  static const struct {
    std::string_view Path;
    Page Want;
  } kCases[] = {
      {"/pippo", pageA},   {"/pluto", pageB},    {"/koch.png", pageC},
      {"/pippo/", nullptr}, {"/PIPPO", nullptr}, {"/koch.PNG", nullptr},
      {"/", nullptr},      {"", nullptr},        {"pippo", nullptr},
      {"/pipp", nullptr},  {"/pippoo", nullptr}, {"/pippo/x", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(pageOf(table.Find(c.Path)), c.Want);
  }
}

TEST(RouteTableDeathTest, RegistrationFaultsAbort) {
  // Runs each death statement in a freshly started copy of the test program instead of going on in
  // a forked child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, so this also needs the log line to arrive
  // there before the abort.
  EXPECT_DEATH(
      {
        RouteTable t = kochRoutes();
        t.Handle("/pippo", pageB);
      },
      "multiple registrations for \"/pippo\"");
  EXPECT_DEATH(
      {
        RouteTable t;
        t.Handle("", pageA);
      },
      "invalid pattern");
  EXPECT_DEATH(
      {
        RouteTable t;
        t.Handle("/x", Handler{});
      },
      "nil handler");
}

TEST(NotFoundReply, Bytes) {
  const LayerReply r = NotFoundReply();
  EXPECT_EQ(r.Status, 404);
  ASSERT_EQ(r.Fields.size(), 2u);
  EXPECT_EQ(r.Fields[0].Name, "Content-Type");
  EXPECT_EQ(r.Fields[0].Value, "text/plain; charset=utf-8");
  EXPECT_EQ(r.Fields[1].Name, "X-Content-Type-Options");
  EXPECT_EQ(r.Fields[1].Value, "nosniff");
  EXPECT_EQ(r.Body, "404 page not found\n");
  // 18 characters and the newline.
  EXPECT_EQ(r.Body.size(), 19u);
}

TEST(RedirectReply, ByMethod) {
  // The second row shows that only the body is escaped: the Location field must keep the raw &, <,
  // > and single quotes.
  static const struct {
    std::string_view Method;
    std::string_view Location;
    bool Html;  // carries the Content-Type
    std::string_view Body;
  } kCases[] = {
      {"GET", "/pippo", true, "<a href=\"/pippo\">Moved Permanently</a>.\n\n"},
      {"GET", "/a?b=1&c=<'x'>", true,
       "<a href=\"/a?b=1&amp;c=&lt;&#39;x&#39;&gt;\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/pippo", true, ""},
      {"POST", "/pippo", false, ""},
      {"PUT", "/pippo", false, ""},
      {"get", "/pippo", false, ""},  // methods are case-sensitive
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::string(c.Location));
    const LayerReply r = RedirectReply(c.Method, c.Location);
    EXPECT_EQ(r.Status, 301);
    // Location is there for every method, the type only for GET and HEAD, although HEAD has no
    // body.
    ASSERT_EQ(r.Fields.size(), c.Html ? 2u : 1u);
    EXPECT_EQ(r.Fields[0].Name, "Location");
    EXPECT_EQ(r.Fields[0].Value, c.Location);
    if (c.Html) {
      EXPECT_EQ(r.Fields[1].Name, "Content-Type");
      EXPECT_EQ(r.Fields[1].Value, "text/html; charset=utf-8");
    }
    EXPECT_EQ(r.Body, c.Body);
  }
  // 9 for the tag up to its opening quote, 6 for the path, 2 for the closing quote and bracket, 17
  // for the phrase, 5 for the end tag and full stop, 2 for the newlines: 41.
  EXPECT_EQ(RedirectReply("GET", "/pippo").Body.size(), 41u);
}

// has_query is separate from the text so that a bare "?" can be told from no query at all.
Request makeRequest(std::string method, std::string path, std::string query = "",
                    bool has_query = false) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RawQuery = std::move(query);
  r.HasQuery = has_query;
  return r;
}

TEST(Decide, Table) {
  using Kind = Dispatch::Kind;
  const RouteTable table = kochRoutes();
  // Paths are given as already decoded, so they may hold raw CR and LF. "/a\r\nX: y/.." cleans to
  // "/", the odd segment gone; with "/./" at its end instead, the segment stays and the Location
  // must carry it as %0D%0A.
  static const struct {
    std::string_view Name;
    Request Req;
    Kind Want;
    Page Target;                // kHandler
    std::string_view Location;  // kRedirect
  } kCases[] = {
      {"GET /pippo", makeRequest("GET", "/pippo"), Kind::kHandler, pageA, ""},
      {"query plays no part", makeRequest("GET", "/pippo", "a=1", true), Kind::kHandler, pageA, ""},
      {"decoded /pipp%6F", makeRequest("GET", "/pippo"), Kind::kHandler, pageA, ""},
      {"POST", makeRequest("POST", "/pippo"), Kind::kHandler, pageA, ""},
      {"any method", makeRequest("BREW", "/koch.png"), Kind::kHandler, pageC, ""},
      {"GET /", makeRequest("GET", "/"), Kind::kNotFound, nullptr, ""},
      {"trailing slash", makeRequest("GET", "/pippo/"), Kind::kNotFound, nullptr, ""},
      {"letter case", makeRequest("GET", "/PIPPO"), Kind::kNotFound, nullptr, ""},
      {"extension case", makeRequest("GET", "/koch.PNG"), Kind::kNotFound, nullptr, ""},
      {"HEAD miss", makeRequest("HEAD", "/nope"), Kind::kNotFound, nullptr, ""},
      {"double slash", makeRequest("GET", "//pippo"), Kind::kRedirect, nullptr, "/pippo"},
      {"dot", makeRequest("GET", "/./pippo"), Kind::kRedirect, nullptr, "/pippo"},
      {"dot dot", makeRequest("GET", "/x/../pippo"), Kind::kRedirect, nullptr, "/pippo"},
      {"with query", makeRequest("GET", "//pippo", "a=1", true), Kind::kRedirect, nullptr,
       "/pippo?a=1"},
      {"empty query kept", makeRequest("GET", "//pippo", "", true), Kind::kRedirect, nullptr,
       "/pippo?"},
      {"empty path", makeRequest("GET", ""), Kind::kRedirect, nullptr, "/"},
      {"no leading slash", makeRequest("OPTIONS", "pippo"), Kind::kRedirect, nullptr, "/pippo"},
      {"redirect to a miss", makeRequest("GET", "/a/./"), Kind::kRedirect, nullptr, "/a/"},
      {"header injection removed", makeRequest("GET", "/a\r\nX: y/.."), Kind::kRedirect,
       nullptr, "/"},
      {"header injection kept", makeRequest("GET", "/a\r\nX: y/./"), Kind::kRedirect, nullptr,
       "/a%0D%0AX:%20y/"},
      {"backslash host removed", makeRequest("GET", "/\\evil.example/.."), Kind::kRedirect,
       nullptr, "/"},
      {"backslash host kept", makeRequest("GET", "/\\evil.example/./"), Kind::kRedirect,
       nullptr, "/%5Cevil.example/"},
      {"slashes host", makeRequest("GET", "//evil.example/"), Kind::kRedirect, nullptr,
       "/evil.example/"},
      {"query injection", makeRequest("GET", "//pippo", "a\r\nX: y", true), Kind::kRedirect,
       nullptr, "/pippo?a%0D%0AX:%20y"},
      {"CONNECT as read", makeRequest("CONNECT", "//pippo"), Kind::kNotFound, nullptr, ""},
      {"CONNECT hit", makeRequest("CONNECT", "/pippo"), Kind::kHandler, pageA, ""},
      {"CONNECT authority", makeRequest("CONNECT", "example.com:443"), Kind::kNotFound,
       nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const Dispatch d = Decide(c.Req, table);
    // A wrong kind ends the test, since the switch reads the members that belong to the expected
    // one.
    ASSERT_EQ(d.What, c.Want);
    switch (c.Want) {
      case Kind::kHandler:
        EXPECT_EQ(pageOf(d.Target), c.Target);
        break;
      case Kind::kRedirect: {
        EXPECT_EQ(d.Target, nullptr);
        // Built from the row's location and the request's method, so a match shows that Decide
        // passed both on correctly.
        const LayerReply want = RedirectReply(c.Req.Method, c.Location);
        EXPECT_EQ(d.Reply.Status, 301);
        ASSERT_EQ(d.Reply.Fields.size(), want.Fields.size());
        for (size_t i = 0; i < want.Fields.size(); ++i) {
          EXPECT_EQ(d.Reply.Fields[i].Name, want.Fields[i].Name);
          EXPECT_EQ(d.Reply.Fields[i].Value, want.Fields[i].Value);
        }
        EXPECT_EQ(d.Reply.Body, want.Body);
        break;
      }
      case Kind::kNotFound:
        EXPECT_EQ(d.Target, nullptr);
        EXPECT_EQ(d.Reply.Status, 404);
        // The body is there for a HEAD too; leaving it out is not Decide's work.
        EXPECT_EQ(d.Reply.Body, kNotFoundBody);
        break;
    }
  }
}

TEST(Decide, RedirectBodyForPippoIs41Bytes) {
  // The table is a temporary, gone after this statement. A redirect can outlive it, as its Target
  // is null and its Reply owns its strings; a Target that was found would dangle.
  const Dispatch d = Decide(makeRequest("GET", "//pippo"), kochRoutes());
  EXPECT_EQ(d.Reply.Body, "<a href=\"/pippo\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(d.Reply.Body.size(), 41u);
}

}  // namespace
}  // namespace http
