/*
 * Checks the route table, the two replies made without a handler, and the step from a request to
 * its route, by comparing results with literal expected values. Empty page functions serve as
 * handlers, so a lookup is judged by which function it yields. The same three-route table is built
 * afresh for each use, so no test sees another's registrations. Replies go through a WrittenReply
 * and are copied into plain strings before comparison, field order included. The request cases
 * find a route first and then serve it, so the decision and the bytes written are checked from the
 * same row.
 */
#include "http/route/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/reply/response.h"

namespace http {
namespace {

using Page = void (*)(ResponseWriter&, const Request&);

// The pages leave the writer untouched on purpose: the served cases below expect status 200 and an
// empty body after a hit, so a page that wrote something would break them.
void pageA(ResponseWriter&, const Request&) {}
void pageB(ResponseWriter&, const Request&) {}
void pageC(ResponseWriter&, const Request&) {}

// The function a found handler wraps, or nullptr.
Page pageOf(const Handler* h) {
  // A miss passes through as nullptr, so a table row can state it as a null Want.
  if (h == nullptr) return nullptr;
  // target gives a pointer only when the wrapped callable is exactly a Page. A lambda registered
  // here would come back as nullptr and look like a miss.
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
  // The misses sit close to registered paths: "/pipp" is one byte short, "/pippoo" one byte long,
  // and others differ in letter case or in a slash.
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
    const RouteTable::Entry* e = table.Find(c.Path);
    EXPECT_EQ(pageOf(e == nullptr ? nullptr : &e->handler), c.Want);
  }
}

TEST(RouteTableDeathTest, RegistrationFaultsAbort) {
  // With this style the child process runs the test binary anew up to the death statement instead
  // of continuing from a bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The table is built inside the statement, so it is filled in the child that dies. The second
  // registration brings a different page, which shows that the path alone makes a duplicate.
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
      "empty route path \"\"");
  // Handler{} is a std::function with no target; calling one throws, so it has to be refused at
  // registration rather than when a request arrives.
  EXPECT_DEATH(
      {
        RouteTable t;
        t.Handle("/x", Handler{});
      },
      "empty handler for \"/x\"");
}

// A layer reply as the writer holds it.
struct Written {
  int Status;
  // A vector of pairs rather than a map, so a wrong order or a repeated field fails the
  // comparison.
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;
};

Written written(const WrittenReply& w) {
  Written out{w.Status(), {}, std::string(w.Body().begin(), w.Body().end())};
  for (const Field& f : w.FinalHeaders().Fields()) out.Fields.emplace_back(f.Name, f.Value);
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(NotFoundReply, Bytes) {
  WrittenReply w;
  WriteNotFound(w);
  const Written r = written(w);
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Fields, (Fields{{"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.Body, "404 page not found\n");
  // 18 characters of text and the newline.
  EXPECT_EQ(r.Body.size(), 19u);
}

TEST(RedirectReply, ByMethod) {
  // The second row shows that escaping is for the body alone: the Location field keeps & < ' > as
  // given, while the href carries &amp; &lt; &#39; &gt;.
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
    WrittenReply w;
    WriteRedirect(w, c.Method, c.Location);
    const Written r = written(w);
    EXPECT_EQ(r.Status, 301);
    Fields want{{"Location", std::string(c.Location)}};
    // Appended after Location because the comparison is by position. HEAD gets this field too,
    // though its body is empty.
    if (c.Html) want.emplace_back("Content-Type", "text/html; charset=utf-8");
    EXPECT_EQ(r.Fields, want);
    EXPECT_EQ(r.Body, c.Body);
  }
}

// The texts are literals, which outlive the requests that view them.
Request makeRequest(std::string_view method, std::string_view path, std::string_view query = "",
                    bool has_query = false) {
  // has_query is separate from query so that a bare "?" can be told from no query at all: the
  // first redirects to "/pippo?", the second to "/pippo".
  Request r;
  r.Method = method;
  r.Path = path;
  r.RawQuery = query;
  r.HasQuery = has_query;
  return r;
}

TEST(FindRoute, Table) {
  const RouteTable table = kochRoutes();
  // Cleaning comes before encoding. In "/a\r\nX: y/.." the dot-dot drops the whole segment and
  // leaves "/", while "/a\r\nX: y/./" keeps it, so CR, LF and the space come out as %0D, %0A and
  // %20. CONNECT skips the cleaning: "//pippo" is then a plain miss, not a redirect.
  static const struct {
    std::string_view Name;
    Request Req;
    Page Want;                  // the handler, or nullptr
    std::string_view Location;  // the redirect, or empty
  } kCases[] = {
      {"GET /pippo", makeRequest("GET", "/pippo"), pageA, ""},
      {"query plays no part", makeRequest("GET", "/pippo", "a=1", true), pageA, ""},
      {"decoded /pipp%6F", makeRequest("GET", "/pippo"), pageA, ""},
      {"POST", makeRequest("POST", "/pippo"), pageA, ""},
      {"any method", makeRequest("BREW", "/koch.png"), pageC, ""},
      {"GET /", makeRequest("GET", "/"), nullptr, ""},
      {"trailing slash", makeRequest("GET", "/pippo/"), nullptr, ""},
      {"letter case", makeRequest("GET", "/PIPPO"), nullptr, ""},
      {"extension case", makeRequest("GET", "/koch.PNG"), nullptr, ""},
      {"HEAD miss", makeRequest("HEAD", "/nope"), nullptr, ""},
      {"double slash", makeRequest("GET", "//pippo"), nullptr, "/pippo"},
      {"dot", makeRequest("GET", "/./pippo"), nullptr, "/pippo"},
      {"dot dot", makeRequest("GET", "/x/../pippo"), nullptr, "/pippo"},
      {"with query", makeRequest("GET", "//pippo", "a=1", true), nullptr, "/pippo?a=1"},
      {"empty query kept", makeRequest("GET", "//pippo", "", true), nullptr, "/pippo?"},
      {"empty path", makeRequest("GET", ""), nullptr, "/"},
      {"no leading slash", makeRequest("OPTIONS", "pippo"), nullptr, "/pippo"},
      {"redirect to a miss", makeRequest("GET", "/a/./"), nullptr, "/a/"},
      {"header injection removed", makeRequest("GET", "/a\r\nX: y/.."), nullptr, "/"},
      {"header injection kept", makeRequest("GET", "/a\r\nX: y/./"), nullptr, "/a%0D%0AX:%20y/"},
      {"backslash host removed", makeRequest("GET", "/\\evil.example/.."), nullptr, "/"},
      {"backslash host kept", makeRequest("GET", "/\\evil.example/./"), nullptr,
       "/%5Cevil.example/"},
      {"slashes host", makeRequest("GET", "//evil.example/"), nullptr, "/evil.example/"},
      {"query injection", makeRequest("GET", "//pippo", "a\r\nX: y", true), nullptr,
       "/pippo?a%0D%0AX:%20y"},
      {"CONNECT as read", makeRequest("CONNECT", "//pippo"), nullptr, ""},
      {"CONNECT hit", makeRequest("CONNECT", "/pippo"), pageA, ""},
      {"CONNECT authority", makeRequest("CONNECT", "example.com:443"), nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const Route route = FindRoute(c.Req, table);
    EXPECT_EQ(pageOf(route.HandlerFound), c.Want);
    EXPECT_EQ(route.RedirectTo, c.Location);

    // ServeRoute writes what the route says.
    WrittenReply w;
    ServeRoute(route, w, c.Req);
    // Three outcomes, told apart by the row: a page, a Location, or neither, which means 404.
    if (c.Want != nullptr) {
      EXPECT_EQ(w.Status(), 200) << "the handler wrote nothing";
      EXPECT_TRUE(w.Body().empty());
    } else if (!c.Location.empty()) {
      // The expected reply comes from WriteRedirect itself, so rules that depend on the method,
      // such as no body for OPTIONS, need no repeating here; its bytes are pinned in the
      // RedirectReply test.
      WrittenReply want;
      WriteRedirect(want, c.Req.Method, c.Location);
      EXPECT_EQ(w.Status(), 301);
      EXPECT_EQ(written(w).Fields, written(want).Fields);
      EXPECT_EQ(written(w).Body, written(want).Body);
    } else {
      EXPECT_EQ(w.Status(), 404);
      // Holds for the HEAD miss as well: the writer still has the full body at this point.
      EXPECT_EQ(written(w).Body, kNotFoundBody);
    }
  }
}

TEST(FindRoute, RedirectBodyForPippoIs41Bytes) {
  WrittenReply w;
  const Request req = makeRequest("GET", "//pippo");
  // The temporary table lives until the end of this full expression, so it is still there while
  // ServeRoute runs.
  ServeRoute(FindRoute(req, kochRoutes()), w, req);
  EXPECT_EQ(written(w).Body, "<a href=\"/pippo\">Moved Permanently</a>.\n\n");
  // 17 bytes of opening tag with "/pippo" in it, 17 of text, 4 of closing tag, then the full stop
  // and two newlines.
  EXPECT_EQ(w.Body().size(), 41u);
}

}  // namespace
}  // namespace http
