/*
 * Tests the router on a table shaped like the system's. A case list checks which route, parameters
 * and allowed methods Find returns for each method and raw path. A second test checks the order in
 * which root, group and route middleware are listed and run. A third checks which patterns
 * CheckPattern refuses or accepts. The fixture builds a fresh Router in SetUp for each test, so no
 * registrations carry over between tests.
 */
#include "http/router.h"
#include "testing/ok.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekplane::http {
namespace {

// Every route here shares this do-nothing handler, because the tests check only which route Find
// picks and never what it writes.
httpd::Handler Nop() {
  return [](httpd::ResponseWriter&, httpd::Request&) {};
}

// A tree with the shapes the system's table uses: literal suffixes, anchored
// expressions, two parameters competing for one segment, "*", and literal
// segments beside parameters.
class PatternTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Group g = r.Root();
    g.Get("/up", Nop());
    g.Get("/build/*", Nop());
    g.Get("/playlist.m3u", Nop());
    g.Get("/playlist/{token:[A-Za-z0-9]+}.m3u", Nop());
    g.Get("/live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", Nop());
    g.Get("/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", Nop());
    g.Get("/slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+}", Nop());
    g.Get("/support/{token}", Nop());
    g.Get("/", Nop());
    g.Get("/channels/{id:[0-9]+}", Nop());
    // The mount prefixes each pattern below, so the route is listed as
    // "/api/admin/epg_source/import-all" and "/api/admin" itself matches nothing.
    Group api = g.Mount("/api/admin");
    api.Handle("POST", "/epg_source/import-all", Nop());
    // PUT and DELETE share one pattern, so a PATCH on that path gets both in Allowed, sorted as
    // "DELETE", "PUT".
    api.Handle("PUT", "/epg_source/{id:[0-9]+}", Nop());
    api.Handle("DELETE", "/epg_source/{id:[0-9]+}", Nop());
    api.Handle("GET", "/stream/auth", Nop());
    // HEAD is registered on its own here; the "/up" case shows that a GET route never answers
    // HEAD.
    api.Handle("HEAD", "/stream/auth", Nop());
    // The expression's "{2}" braces sit inside the parameter's braces. The expression must match
    // the whole value, so "123" is refused.
    api.Handle("GET", "/x/{n:[0-9]{2}}", Nop());
  }
  Router r;
};

TEST_F(PatternTable, Matches) {
  // An empty route means Find must find nothing. Allowed must then equal the sorted list exactly,
  // and an empty list stands for 404.
  struct Case {
    std::string method, path, route;  // route "" = none
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allowed;
  };
  // Trace of "/live/abc/def/master.m3u8": the slug route, registered first, takes "abc" but then
  // needs the literal "master.m3u8" where "def" stands. Matching then moves to the token route,
  // which binds token=abc and slug=def.
  const std::vector<Case> cases = {
      {"GET", "/up", "/up", {}, {}},
      {"GET", "/up/", "", {}, {}},             // trailing "/" is another path
      {"GET", "/UP", "", {}, {}},
      {"HEAD", "/up", "", {}, {"GET"}},        // HEAD only where listed
      {"POST", "/up", "", {}, {"GET"}},
      {"GET", "/%75p", "", {}, {}},            // literals compare as sent
      {"GET", "/", "/", {}, {}},
      {"GET", "", "", {}, {}},
      {"GET", "/build", "", {}, {}},
      {"GET", "/build/", "/build/*", {{"*", ""}}, {}},
      {"GET", "/build/assets/app.js", "/build/*", {{"*", "assets/app.js"}}, {}},
      {"GET", "/build/a%20b/%2e%2e", "/build/*", {{"*", "a b/.."}}, {}},
      {"GET", "/playlist.m3u", "/playlist.m3u", {}, {}},
      {"GET", "/playlist/abc123.m3u", "/playlist/{token:[A-Za-z0-9]+}.m3u", {{"token", "abc123"}}, {}},
      {"GET", "/playlist/.m3u", "", {}, {}},              // empty before the suffix
      {"GET", "/playlist/ab-c.m3u", "", {}, {}},          // outside the expression
      {"GET", "/playlist/abc.m3u8", "", {}, {}},
      {"GET", "/playlist/abc.M3U", "", {}, {}},
      {"GET", "/playlist/%41bc.m3u", "/playlist/{token:[A-Za-z0-9]+}.m3u", {{"token", "Abc"}}, {}},
      {"GET", "/live/news/master.m3u8", "/live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", {{"slug", "news"}}, {}},
      {"GET", "/live/Tok9/news-2/master.m3u8",
       "/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8",
       {{"token", "Tok9"}, {"slug", "news-2"}}, {}},
      // "abc" fits slug and token; the three-segment form needs token first.
      {"GET", "/live/abc/def/master.m3u8",
       "/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8",
       {{"token", "abc"}, {"slug", "def"}}, {}},
      {"GET", "/live/News/master.m3u8", "", {}, {}},      // capitals: no slug
      {"GET", "/live/-x/master.m3u8", "", {}, {}},
      {"GET", "/slate/limit-exceeded/slate.ts", "/slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+}",
       {{"slate", "limit-exceeded"}, {"file", "slate.ts"}}, {}},
      {"GET", "/support/a%2Fb", "/support/{token}", {{"token", "a/b"}}, {}},  // %2F stays inside
      {"GET", "/support/a/b", "", {}, {}},
      {"GET", "/support/", "", {}, {}},
      {"GET", "/support/%zz", "", {}, {}},                // a bad escape is no value
      {"GET", "/channels/12", "/channels/{id:[0-9]+}", {{"id", "12"}}, {}},
      {"GET", "/channels/abc", "", {}, {}},
      {"GET", "/channels/12x", "", {}, {}},               // anchored at both ends
      {"GET", "/channels/x12", "", {}, {}},
      {"POST", "/api/admin/epg_source/import-all", "/api/admin/epg_source/import-all", {}, {}},
      {"PUT", "/api/admin/epg_source/import-all", "", {}, {"POST"}},
      {"PATCH", "/api/admin/epg_source/7", "", {}, {"DELETE", "PUT"}},
      {"GET", "/api/admin", "", {}, {}},
      {"GET", "/api/admin/", "", {}, {}},
      {"HEAD", "/api/admin/stream/auth", "/api/admin/stream/auth", {}, {}},
      {"GET", "/api/admin/x/12", "/api/admin/x/{n:[0-9]{2}}", {{"n", "12"}}, {}},
      {"GET", "/api/admin/x/123", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Find gets the path as sent: "/%75p" misses the literal "/up", while "/support/a%2Fb" stays
    // one segment and is decoded to the value "a/b".
    Match m = r.Find(c.method, c.path);
    // On a miss Params is not compared; only Allowed separates 405 (non-empty) from 404 (empty).
    if (c.route.empty()) {
      EXPECT_EQ(m.Found, nullptr);
      EXPECT_EQ(m.Allowed, c.allowed);
      continue;
    }
    // ASSERT ends the whole test here, since the lines below dereference Found.
    ASSERT_NE(m.Found, nullptr);
    EXPECT_EQ(m.Found->Path, c.route);
    // Checking the method as well catches a match taken from another method on the same path.
    EXPECT_EQ(m.Found->Method, c.method);
    EXPECT_EQ(m.Params, c.params);
  }
}

TEST(Router, MiddlewareOrderAndListing) {
  Router r;
  std::vector<std::string> trace;
  // Each layer records its name when the request reaches it, then calls the next handler, so trace
  // shows the order in which the wrapped handlers run.
  auto layer = [&](std::string name) {
    return Layer{name, [&trace, name](httpd::Handler next) -> httpd::Handler {
                   return [&trace, name, next](httpd::ResponseWriter& w, httpd::Request& req) {
                     trace.push_back(name);
                     next(w, req);
                   };
                 }};
  };
  // The root layer is listed first on every route, but as asserted below it is not part of a
  // route's own Handler.
  r.Use(layer("State"));
  Group panel = r.Root().With({layer("Session"), layer("Csrf")});
  Group pages = panel.With({layer("AuthWeb")});
  pages.Handle("GET", "/channels", [&](httpd::ResponseWriter&, httpd::Request&) { trace.push_back("h"); },
               {layer("RouteName(web.channels)")}, "web.channels", 0);
  Group admin = r.Root().Mount("/api/admin").With({layer("AuthSanctum")});
  // The 5 only feeds Route::Throttle for the listing; the named layer is what would throttle.
  admin.Handle("POST", "/server/reset", Nop(), {layer("Throttle(5,1)")}, "", 5);

  ASSERT_EQ(r.Routes().size(), 2u);
  const Route& page = *r.Routes()[0];
  EXPECT_EQ(page.Name, "web.channels");
  // Listing order is outermost first: the root layers, then each enclosing group's layers in
  // order, then the route's own layers.
  EXPECT_EQ(page.Middleware, (std::vector<std::string>{"State", "Session", "Csrf", "AuthWeb",
                                                       "RouteName(web.channels)"}));
  const Route& reset = *r.Routes()[1];
  EXPECT_EQ(reset.Path, "/api/admin/server/reset");
  EXPECT_EQ(reset.Throttle, 5);
  EXPECT_EQ(reset.Middleware, (std::vector<std::string>{"State", "AuthSanctum", "Throttle(5,1)"}));

  // The route's own handler holds the group and route layers (the root
  // layers wrap the dispatch, outside the router).
  Match m = r.Find("GET", "/channels");
  ASSERT_NE(m.Found, nullptr);
  httpd::ResponseRecorder w;
  httpd::Request req = httpd::NewRequest("GET", "/channels");
  // Calling the route's Handler directly skips the root layers, so "State" appears in the listing
  // above but not in trace.
  m.Found->Handler(w, req);
  EXPECT_EQ(trace, (std::vector<std::string>{"Session", "Csrf", "AuthWeb", "RouteName(web.channels)", "h"}));
}

// A refused pattern yields an Error that tests true. Examples: empty text, no leading "/", empty
// or unbalanced braces, an empty or bad expression, "*" before the last segment, two parameters or
// text before a parameter in one segment, and "-" in a name.
TEST(Router, BadPatterns) {
  for (const char* p : {"", "up", "/{}", "/{a", "/a}", "/{a:}", "/{a:(}", "/*/x", "/{a}{b}",
                        "/x{a}", "/{a-b}"}) {
    EXPECT_TRUE(CheckPattern(p)) << p;
  }
  // Accepted: the bare root, a counted repetition followed by a literal suffix, "*" as the last
  // segment, and a parameter followed by a literal segment.
  for (const char* p : {"/", "/up", "/{a}", "/{a:[0-9]{2,3}}.m3u", "/a/*", "/{id:[0-9]+}/x"}) {
    EXPECT_OK(CheckPattern(p)) << p;
  }
}

}  // namespace
}  // namespace vekplane::http
