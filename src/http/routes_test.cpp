/*
 * Tests the route table that Build assembles on a kernel over a migrated SQLite test app, both
 * over the wire and as data. RoutesTest serves the table on a loopback TestServer, using an
 * embedded public file set and a few echo routes added to the real groups. Each check goes through
 * Send as one raw HTTP/1.1 request and compares status, headers and body. The table tests read
 * Table.Routes() directly and compare each route's method, path, name, middleware chain, handler
 * and throttle with literal rows. FullTable writes the whole expected table, placing the shared
 * endpoint sets under both /api/admin and /api/v1. The last test checks that the template engine's
 * named routes match the panel's named routes once the numeric parameter expressions are stripped.
 */
#include "http/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "app/testapp.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "view/routes.h"
#include "web/errors.h"
#include "testing/ok.h"

namespace vekplane::http {
namespace {

// The public set the static tests serve (in byte order, as the embedding
// writes it): a built asset tree beside the plain files.
const base::EmbeddedFile kPublic[] = {
    {"apple-touch-icon.png", "\x89PNG\r\n\x1a\n"},
    {"build/assets/a&b.txt", "amp"},
    {"build/assets/app-1a2b.css", "body{color:red}"},
    {"build/assets/app-3c4d.js", "console.log('app');\n"},
    {"build/manifest.json", "{}"},
    {"favicon.ico", ""},
    {"robots.txt", "User-agent: *\nDisallow:\n"},
};

// One parsed answer from Send; when dialing or reading fails, it stays at status 0 with an empty
// header and body, so later expectations fail against those defaults.
struct Answer {
  int status = 0;
  base::Header header;
  std::string body;
};

// Each test gets a fresh app, kernel, route table and server, built in that order in SetUp,
// because each step takes the one before it.
class RoutesTest : public ::testing::Test {
 protected:
  // The ASSERT_TRUE on the app stops SetUp before the app is dereferenced; a failed migration then
  // fails the test instead of crashing it.
  void SetUp() override {
    app_ = testapp::NewMigrated(std::string(dbx::kSqlite));
    ASSERT_TRUE(app_);
    // Public is assigned before kernel::New and Build, so anything they take from the app already
    // sees kPublic.
    app_->Public = base::EmbeddedFS(kPublic, std::size(kPublic));
    k_ = kernel::New(app_.get(), "test-installation");
    // The callback adds test routes to the real groups before the table is handed to the server,
    // so each test route runs the same middleware as its group.
    routes_ = Build(k_.get(), [](Routes& rt) {
      // Small handlers in the real groups.
      web::Handler echo = [](web::Ctx& c) -> Error {
        std::string out = c.State().RouteName;
        for (const char* p : {"token", "slug", "id"}) out += std::string("|") + p + "=" + c.Param(p);
        c.Text(200, "text/plain; charset=utf-8", out);
        return Error();
      };
      // Registered as a public panel route so the answer shows the panel chain ran: the test
      // expects the route name web.install and a session cookie.
      rt.PanelPublic("GET", "/t/install", "web.install", Named{"Echo", web::Adapt(echo)});
      // Root routes get only the root chain, so ParametersOverHTTP sees pattern matching and
      // parameter decoding without session or auth in the way.
      rt.G.Root.Get("/t/{token:[A-Za-z0-9]+}.m3u", web::Adapt(echo));
      rt.G.Root.Get("/t/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", web::Adapt(echo));
      // The trailing 10 is the throttle; the table shows the same value as Throttle(10,1) on the
      // real POST /login.
      rt.PanelPublic("POST", "/t/login", "web.login", Named{"Echo", web::Adapt(echo)}, 10);
      rt.PanelPage("/t/page", "web.dashboard", Named{"Echo", web::Adapt(echo)});
      // Adds one GET per integration scope; at() throws if a scope has no group. The table test
      // expects each scope's route at /api/v1/<scope> behind Integration(<scope>).
      for (std::string_view scope : kIntegrationScopes)
        rt.G.Scopes.at(std::string(scope)).Get("/" + std::string(scope), web::Adapt(echo));
    });
    // The server takes the handler made from the finished table, so every route, including the
    // echo routes, must be registered before this line.
    server_ = std::make_unique<httpd::TestServer>(HandlerOf(routes_));
  }

  // Opens a new connection for each request and sends Connection: close, so every call reads
  // exactly one response. extra must be whole header lines, each ending in CRLF, because it is
  // pasted between Host and Connection.
  Answer Send(const std::string& method, const std::string& target, const std::string& extra = "") {
    Answer a;
    Result<httpd::RawConn> c = httpd::RawConn::Dial(server_->Port());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return a;
    EXPECT_OK(c->Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                         "Connection: close\r\n\r\n"));
    // Whether the request was HEAD is passed through, since a HEAD answer can carry length headers
    // for a body it never sends.
    Result<httpd::RawResponse> r = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return a;
    a.status = r->Status;
    a.header = r->Header;
    a.body = r->Body;
    return a;
  }

  // Members are destroyed in reverse order: the server goes first, then the routes, the kernel and
  // last the app they point into.
  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<httpd::TestServer> server_;
};

// Unmatched paths and wrong methods: paths under /api/ answer JSON, every other path answers the
// HTML error page, and a 405 lists in Allow the methods that the path has.
TEST_F(RoutesTest, NotFoundAndMethodNotAllowed) {
  // The exact pretty-printed 404 body, with four-space indent and no trailing newline; the Accept
  // check at the end of this test reuses it.
  const std::string json404 = "{\n    \"message\": \"Not Found\"\n}";
  struct Case {
    std::string method, target;
    int status;
    bool json;
    std::string allow;
  };
  // Allow is sorted, not in registration order: channel/{id} registers GET, PUT and DELETE, and
  // the answer reads "DELETE, GET, PUT". HEAD is not implied by GET; only stream/auth lists it. An
  // empty allow means no Allow header.
  const std::vector<Case> cases = {
      {"GET", "/nowhere", 404, false, ""},
      {"GET", "/api/nowhere", 404, true, ""},
      {"GET", "/api/admin", 404, true, ""},
      {"GET", "/api/admin/", 404, true, ""},
      {"GET", "/api", 404, false, ""},               // "/api" alone is not an API path
      {"GET", "/channels/abc", 404, false, ""},
      {"GET", "/api/admin/channel/abc", 404, true, ""},
      {"PATCH", "/api/admin/channel/1", 405, true, "DELETE, GET, PUT"},
      {"DELETE", "/install", 405, false, "GET, POST"},
      {"HEAD", "/up", 405, false, "GET"},
      {"HEAD", "/robots.txt", 405, false, "GET"},
      {"POST", "/up", 405, false, "GET"},
      {"GET", "/api/admin/auth/login", 405, true, "POST"},
      {"DELETE", "/api/internal/stream/auth", 405, true, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Send(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    // Comparing with the empty string on 404 cases relies on Get returning "" for an absent
    // header.
    EXPECT_EQ(a.header.Get("Allow"), c.allow);
    // 404 and 405 run the root middleware only: no session is started.
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
    // JSON cases need only a Content-Type that contains application/json, but the body must match
    // the exact text for its status.
    if (c.json) {
      EXPECT_NE(a.header.Get("Content-Type").find("application/json"), std::string::npos);
      if (c.status == 404) {
        EXPECT_EQ(a.body, json404);
      }
      if (c.status == 405) {
        EXPECT_EQ(a.body, "{\n    \"message\": \"Method Not Allowed\"\n}");
      }
    } else {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=UTF-8");
      // HEAD answers are read without a body, so only their headers are checked.
      if (c.method != "HEAD") {
        EXPECT_EQ(a.body, web::ErrorPage(c.status, c.status == 404 ? "Not Found" : "Method Not Allowed"));
      }
    }
  }
  // An Accept of JSON makes a page-side 404 JSON too.
  Answer a = Send("GET", "/nowhere", "Accept: application/json\r\n");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, json404);
}

// Each request stops at the first gate of its group's chain, which shows that the request reached
// that group and not another.
TEST_F(RoutesTest, RoutedRequestsReachTheirGroup) {
  // The panel route runs the session (a cookie on the answer) and sets its
  // route name; HEAD reaches the one route that lists it.
  Answer page = Send("GET", "/t/install");
  EXPECT_EQ(page.status, 200);
  // The route name is set and all three parameters are empty because /t/install has no parameters.
  EXPECT_EQ(page.body, "web.install|token=|slug=|id=");
  EXPECT_TRUE(page.header.Has("Set-Cookie"));

  // A sub-request naming no viewer URI is refused.
  Answer head = Send("HEAD", "/api/internal/stream/auth");
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.header.Get("X-Stream-Status"), "404");
  EXPECT_FALSE(head.header.Has("Set-Cookie"));

  // The admin group authenticates before the handler.
  Answer admin = Send("GET", "/api/admin/channel/5");
  // AuthSanctum answers before any admin handler runs; with no token, the body is the compact
  // unauthenticated message.
  EXPECT_EQ(admin.status, 401);
  EXPECT_EQ(admin.body, "{\"message\":\"Unauthenticated.\"}");

  // The integration groups check the key before the handler.
  Answer v1 = Send("GET", "/api/v1/stats", "Authorization: Bearer vek_nosuchkey\r\n");
  EXPECT_EQ(v1.status, 401);
  EXPECT_EQ(v1.body, "{\"message\":\"Invalid or revoked integration key\"}");

  // The panel pages send a visitor to the installation before anything else.
  Answer dash = Send("GET", "/");
  // The page chain runs EnsureInstalled before AuthWeb, so an uninstalled app redirects to
  // install, not to login. The Location is absolute and built from the Host header. Session runs
  // earlier, so the cookie is already set.
  EXPECT_EQ(dash.status, 302);
  EXPECT_EQ(dash.header.Get("Location"), "http://127.0.0.1/install");
  EXPECT_TRUE(dash.header.Has("Set-Cookie"));

  // The throttle of a public panel route runs after the CSRF check: a
  // refused post never reaches it, so it carries no rate headers.
  Answer post = Send("POST", "/login");
  // 419 comes from Csrf. Throttle sits after it in the chain, so a refused post never counts
  // against the limit.
  EXPECT_EQ(post.status, 419);
  EXPECT_FALSE(post.header.Has("X-RateLimit-Limit"));
}

// Patterns are matched on the raw path segments, and the captured value is then percent-decoded.
// An escaped slash stays inside the token segment and fails the expression.
TEST_F(RoutesTest, ParametersOverHTTP) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Slugs must start with a lowercase letter or digit, so "News" fails. A trailing slash gets no
  // redirect, only 404. A query string is not part of the match.
  const std::vector<Case> cases = {
      {"/t/abc123.m3u", 200, "|token=abc123|slug=|id="},
      {"/t/%41bc.m3u", 200, "|token=Abc|slug=|id="},  // decoded after the split
      {"/t/a%2Fb.m3u", 404, ""},                      // "/" is outside the expression
      {"/t/ab_c.m3u", 404, ""},
      {"/t/.m3u", 404, ""},
      {"/t/abc.m3u8", 404, ""},
      {"/t/abc.m3u?x=1", 200, "|token=abc|slug=|id="},
      {"/t/Tok/news-1/master.m3u8", 200, "|token=Tok|slug=news-1|id="},
      {"/t/Tok/News/master.m3u8", 404, ""},
      {"/t/Tok/news/master.m3u8/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Send("GET", c.target);
    EXPECT_EQ(a.status, c.status);
    // Bodies are compared only on 200, because 404 bodies are covered by
    // NotFoundAndMethodNotAllowed.
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

// Only the exact path /up answers. A trailing slash, a change of case, a suffix or a
// percent-escaped spelling each get 404, while a query string still reaches it.
TEST_F(RoutesTest, Up) {
  Answer a = Send("GET", "/up");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(a.body, "<!DOCTYPE html><html><body>Application up</body></html>");
  EXPECT_EQ(Send("GET", "/up?probe=1").status, 200);
  for (const char* t : {"/up/", "/Up", "/up.html", "/%75p"}) EXPECT_EQ(Send("GET", t).status, 404) << t;
}

// Files under /build are served with a one-year immutable cache header, which is also present on
// partial, not-modified, listing and 404 answers. The plain root files get no cache header.
TEST_F(RoutesTest, StaticFiles) {
  const std::string cache = "public, max-age=31536000, immutable";
  Answer js = Send("GET", "/build/assets/app-3c4d.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log('app');\n");
  EXPECT_EQ(js.header.Get("Cache-Control"), cache);
  EXPECT_NE(js.header.Get("Content-Type").find("javascript"), std::string::npos);
  std::string etag = js.header.Get("ETag");
  ASSERT_FALSE(etag.empty());

  // bytes=0-6 is inclusive, so it returns the 7 bytes "console". The total 20 in Content-Range is
  // the byte length of the whole JS content.
  Answer part = Send("GET", "/build/assets/app-3c4d.js", "Range: bytes=0-6\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-6/20");
  EXPECT_EQ(part.header.Get("Cache-Control"), cache);

  // Sending back the ETag from the first answer yields 304 with an empty body.
  Answer same = Send("GET", "/build/assets/app-3c4d.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header.Get("Cache-Control"), cache);

  Answer past = Send("GET", "/build/assets/app-3c4d.js", "Range: bytes=100-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header.Get("Content-Range"), "bytes */20");

  // A directory path with a trailing slash lists its direct children in byte order. "&" is escaped
  // to "&amp;" in both the link and its text.
  Answer list = Send("GET", "/build/assets/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Cache-Control"), cache);
  EXPECT_EQ(list.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(list.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"app-1a2b.css\">app-1a2b.css</a>\n"
            "<a href=\"app-3c4d.js\">app-3c4d.js</a>\n</pre>\n");
  // Subdirectories are listed with a trailing slash, so assets/ sorts before manifest.json.
  Answer top = Send("GET", "/build/");
  EXPECT_EQ(top.status, 200);
  EXPECT_NE(top.body.find("<a href=\"assets/\">assets/</a>\n<a href=\"manifest.json\">"), std::string::npos);

  // A directory without its trailing slash is redirected with a relative Location of just the last
  // segment plus a slash.
  Answer dir = Send("GET", "/build/assets");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header.Get("Location"), "assets/");

  // A missing file is the file server's plain 404, with the cache header.
  for (const char* t : {"/build/assets/gone.js", "/build/%2e%2e/%2e%2e/etc/passwd", "/build/a/../../../x"}) {
    SCOPED_TRACE(t);
    Answer gone = Send("GET", t);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "404 page not found\n");
    EXPECT_EQ(gone.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(gone.header.Get("Cache-Control"), cache);
  }
  // ".." is cleaned away inside the set: it never reaches past it.
  Answer inside = Send("GET", "/build/assets/..%2Fmanifest.json");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "{}");

  Answer robots = Send("GET", "/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.body, "User-agent: *\nDisallow:\n");
  EXPECT_FALSE(robots.header.Has("Cache-Control"));
  // A zero-length file is still served with 200 and an empty body.
  Answer icon = Send("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "");
  EXPECT_EQ(Send("GET", "/favicon.svg").status, 404);  // not in this set
  EXPECT_EQ(Send("GET", "/manifest.json").status, 404);  // only the listed files are routed
}

// Rows read "METHOD path [name] chain throttle". The literal list must be the leading rows in
// registration order, once the admin and v1 endpoint sets are removed. Every other route is looked
// up by prefix.
TEST_F(RoutesTest, TableListsTheRoutesWithTheirChains) {
  std::vector<std::string> rows, fixed;  // fixed: without the API's endpoint sets
  for (const auto& r : routes_->Table.Routes()) {
    std::string mw;
    for (const std::string& m : r->Middleware) mw += (mw.empty() ? "" : ",") + m;
    rows.push_back(r->Method + " " + r->Path + " [" + r->Name + "] " + mw + " " + std::to_string(r->Throttle));
    // A route counts as part of an endpoint set if it is under /api/admin/ but not
    // /api/admin/auth/, or if it is under /api/v1/. The auth routes stay in fixed because want
    // lists them in order.
    bool set = (r->Path.starts_with("/api/admin/") && !r->Path.starts_with("/api/admin/auth/")) ||
               r->Path.starts_with("/api/v1/");
    if (!set) fixed.push_back(rows.back());
  }
  std::vector<std::string> want = {
      "GET /up [] State 0",
      "GET /build/* [] State 0",
      "GET /favicon.ico [] State 0",
      "GET /favicon.svg [] State 0",
      "GET /apple-touch-icon.png [] State 0",
      "GET /robots.txt [] State 0",
      "GET /playlist.m3u [] State,Throttle(60,1) 60",
      "GET /playlist/{token:[A-Za-z0-9]+}.m3u [] State,Throttle(60,1) 60",
      "GET /live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8 [] State 0",
      "GET /live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8 [] State 0",
      "GET /vod/{slug:[a-z0-9][a-z0-9-]*}.m3u [] State,Throttle(60,1) 60",
      "GET /vod/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}.m3u [] State,Throttle(60,1) 60",
      "GET /slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+} [] State 0",
      "GET /xmltv.xml [] State,Throttle(30,1) 30",
      "GET /xmltv/{token:[A-Za-z0-9]+}.xml [] State,Throttle(30,1) 30",
      "POST /api/internal/mediamtx/auth [] State 0",
      "GET /api/internal/stream/auth [] State 0",
      "HEAD /api/internal/stream/auth [] State 0",
      "GET /api/internal/watermark/{id:[0-9]+} [] State 0",
      "POST /api/admin/auth/login [] State,Throttle(10,1) 10",
      "GET /api/admin/auth/me [] State,AuthSanctum 0",
      "POST /api/admin/auth/logout [] State,AuthSanctum 0",
  };
  // Asserting the size first keeps the slice on the next line inside fixed.
  ASSERT_GE(fixed.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(fixed.begin(), fixed.begin() + want.size()), want);
  // Returns the first row that starts with the prefix, or "" when none does, so expecting ""
  // checks that a route is absent. A trailing space in a prefix, as in "GET / ", stops it from
  // matching longer paths.
  auto find = [&](const std::string& prefix) {
    for (const std::string& r : rows)
      if (r.rfind(prefix, 0) == 0) return r;
    return std::string();
  };
  // Public panel chains end in EnsureInstalled, with RouteName before it and no AuthWeb.
  EXPECT_EQ(find("GET /install "),
            "GET /install [web.install] State,Session,Csrf,RouteName(web.install),EnsureInstalled 0");
  EXPECT_EQ(find("GET /api/admin/channel/"), "GET /api/admin/channel/{id:[0-9]+} [] State,AuthSanctum 0");
  EXPECT_EQ(find("POST /api/admin/auth/login"), "POST /api/admin/auth/login [] State,Throttle(10,1) 10");
  EXPECT_EQ(find("GET /api/admin/auth/me"), "GET /api/admin/auth/me [] State,AuthSanctum 0");
  EXPECT_EQ(find("POST /api/admin/auth/logout"), "POST /api/admin/auth/logout [] State,AuthSanctum 0");
  EXPECT_EQ(find("POST /api/admin/server/reset"),
            "POST /api/admin/server/reset [] State,AuthSanctum,Throttle(5,1) 5");
  EXPECT_EQ(find("POST /api/admin/server/restart"),
            "POST /api/admin/server/restart [] State,AuthSanctum,Throttle(5,1) 5");
  // Admin-only routes, each checked at /api/admin with the plain admin chain. Method and path are
  // split at the first space.
  for (const std::string route : {"GET /server/status", "GET /server/resources", "POST /server/sync",
                                  "GET /server_update", "GET /server_update/{id:[0-9]+}",
                                  "POST /server_update/{id:[0-9]+}/accept", "POST /server_update/{id:[0-9]+}/reject",
                                  "GET /setting", "PUT /setting", "POST /setting/telegram-test"}) {
    const std::string method = route.substr(0, route.find(' ')), path = route.substr(route.find(' ') + 1);
    EXPECT_EQ(find(method + " /api/admin" + path + " "), method + " /api/admin" + path + " [] State,AuthSanctum 0");
  }
  EXPECT_EQ(find("POST /api/v1/server/sync"), "") << "the integration API only reads the server";
  EXPECT_EQ(find("GET /api/v1/setting"), "");
  // The throttle on a public panel route sits between RouteName and EnsureInstalled, after Csrf,
  // which is why a refused login post in RoutedRequestsReachTheirGroup has no rate headers.
  EXPECT_EQ(find("POST /login"),
            "POST /login [web.login] State,Session,Csrf,RouteName(web.login),Throttle(10,1),EnsureInstalled 10");
  // Panel pages run RouteName last, after AuthWeb and EnsureUiApiToken, unlike the public panel
  // routes.
  EXPECT_EQ(find("GET / "),
            "GET / [web.dashboard] State,Session,Csrf,EnsureInstalled,AuthWeb,EnsureUiApiToken,"
            "RouteName(web.dashboard) 0");
  // /api/v1/me checks the key with an empty scope list, written Integration().
  EXPECT_EQ(find("GET /api/v1/me"), "GET /api/v1/me [] State,Integration() 0");
  EXPECT_EQ(find("POST /api/admin/epg_source/import-all"), "POST /api/admin/epg_source/import-all [] State,AuthSanctum 0");
  EXPECT_EQ(find("DELETE /api/admin/access_token/"),
            "DELETE /api/admin/access_token/{id:[0-9]+} [] State,AuthSanctum 0");
  EXPECT_EQ(find("POST /api/v1/access_token/"),
            "POST /api/v1/access_token/{id:[0-9]+}/regenerate [] State,Integration(lines) 0");
  EXPECT_EQ(find("PUT /api/v1/transcode_profile/"),
            "PUT /api/v1/transcode_profile/{id:[0-9]+} [] State,Integration(profiles) 0");
  EXPECT_EQ(find("POST /api/v1/epg_source/"), "POST /api/v1/epg_source/{id:[0-9]+}/import [] State,Integration(epg) 0");
  EXPECT_EQ(find("POST /api/v1/epg_source/import-all"), "");
  // The stats set is mounted twice: behind AuthSanctum under admin and behind the stats scope
  // under v1.
  for (const std::string path :
       {"/dashboard", "/server/status", "/server/resources", "/stats/history", "/stats/traffic", "/event"}) {
    EXPECT_EQ(find("GET /api/admin" + path + " "), "GET /api/admin" + path + " [] State,AuthSanctum 0");
    EXPECT_EQ(find("GET /api/v1" + path + " "), "GET /api/v1" + path + " [] State,Integration(stats) 0");
  }
  EXPECT_EQ(find("POST /api/admin/webhook/{id:[0-9]+}/test"),
            "POST /api/admin/webhook/{id:[0-9]+}/test [] State,AuthSanctum 0");
  EXPECT_EQ(find("DELETE /api/admin/user/"), "DELETE /api/admin/user/{id:[0-9]+} [] State,AuthSanctum 0");
  EXPECT_EQ(find("GET /api/v1/user"), "") << "administrators exist only under the admin API";
  EXPECT_EQ(find("GET /api/v1/integration_key"), "");
  // These rows are the fixture's echo routes, one per scope group.
  for (std::string_view scope : kIntegrationScopes) {
    std::string path = "/api/v1/" + std::string(scope);
    EXPECT_EQ(find("GET " + path + " "), "GET " + path + " [] State,Integration(" + std::string(scope) + ") 0");
  }
}


// The whole table: every route with its pattern, route name, middleware
// chain (outermost first), handler and throttle, as data. The shared sets
// are written once and placed under both APIs, as the table places them.
struct Row {
  // chain is the middleware names joined by commas, outermost first, and throttle is the per-route
  // limit shown in the table.
  std::string method, path, name, chain, handler;
  int64_t throttle = 0;
  // Ordering uses only method and path, which is enough to line up got and want for a route table
  // with no duplicate method-path pairs. Equality, by contrast, compares every field.
  bool operator<(const Row& o) const { return std::tie(method, path) < std::tie(o.method, o.path); }
  bool operator==(const Row& o) const = default;
};

// Lets gtest print Rows in failure messages, in the same shape as the rows of the chain test.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.method << " " << r.path << " [" << r.name << "] " << r.chain << " " << r.handler << " "
            << r.throttle;
}

using Set = std::vector<std::pair<std::string, std::string>>;  // "METHOD /path", handler

// Each entry is "METHOD /path" and a handler name, and place splits it at the first space. Paths
// are relative to the mount.
const Set kChannelSet = {
    {"GET /channel", "ChannelIndex"},
    {"POST /channel", "ChannelStore"},
    {"GET /channel/{id:[0-9]+}", "ChannelShow"},
    {"PUT /channel/{id:[0-9]+}", "ChannelUpdate"},
    {"DELETE /channel/{id:[0-9]+}", "ChannelDestroy"},
    {"POST /channel/{id:[0-9]+}/regenerate-key", "ChannelRegenerateKey"},
    {"POST /channel/{id:[0-9]+}/sync", "ChannelSync"},
    {"POST /channel/{id:[0-9]+}/switch-source", "ChannelSwitchSource"},
    {"GET /channel/{id:[0-9]+}/recording", "ChannelRecordings"},
    {"GET /channel/{id:[0-9]+}/guide", "ChannelGuide"},
};
// Placed only under /api/admin; no v1 scope mounts the watermark routes.
const Set kWatermarkSet = {
    {"POST /channel/{id:[0-9]+}/watermark", "ChannelUploadWatermark"},
    {"DELETE /channel/{id:[0-9]+}/watermark", "ChannelRemoveWatermark"},
};
const Set kProfileSet = {
    {"GET /transcode_profile", "TranscodeProfileIndex"},
    {"POST /transcode_profile", "TranscodeProfileStore"},
    {"GET /transcode_profile/{id:[0-9]+}", "TranscodeProfileShow"},
    {"PUT /transcode_profile/{id:[0-9]+}", "TranscodeProfileUpdate"},
    {"DELETE /transcode_profile/{id:[0-9]+}", "TranscodeProfileDestroy"},
};
const Set kBouquetSet = {
    {"GET /bouquet", "BouquetIndex"},
    {"POST /bouquet", "BouquetStore"},
    {"GET /bouquet/{id:[0-9]+}", "BouquetShow"},
    {"PUT /bouquet/{id:[0-9]+}", "BouquetUpdate"},
    {"DELETE /bouquet/{id:[0-9]+}", "BouquetDestroy"},
};
const Set kAccessTokenSet = {
    {"GET /access_token", "AccessTokenIndex"},
    {"POST /access_token", "AccessTokenStore"},
    {"GET /access_token/{id:[0-9]+}", "AccessTokenShow"},
    {"PUT /access_token/{id:[0-9]+}", "AccessTokenUpdate"},
    {"DELETE /access_token/{id:[0-9]+}", "AccessTokenDestroy"},
    {"POST /access_token/{id:[0-9]+}/regenerate", "AccessTokenRegenerate"},
};
// Has no show route, and import-all is an admin-only route placed separately.
const Set kEpgSet = {
    {"GET /epg_source", "EpgSourceIndex"},
    {"POST /epg_source", "EpgSourceStore"},
    {"PUT /epg_source/{id:[0-9]+}", "EpgSourceUpdate"},
    {"DELETE /epg_source/{id:[0-9]+}", "EpgSourceDestroy"},
    {"POST /epg_source/{id:[0-9]+}/import", "EpgSourceImport"},
};
const Set kStatsSet = {
    {"GET /dashboard", "DashboardShow"},
    {"GET /server/status", "ServerStatus"},
    {"GET /server/resources", "ServerResources"},
    {"GET /stats/history", "StatsHistory"},
    {"GET /stats/traffic", "StatsTraffic"},
    {"GET /event", "StatsEvents"},
};

// Builds the expected table in four parts: literal rows for the static, stream, internal and
// throttled API routes, then the public panel routes, then the panel pages, then the endpoint sets
// placed under each mount.
std::vector<Row> FullTable() {
  std::vector<Row> t = {
      {"GET", "/up", "", "State", "", 0},
      {"GET", "/build/*", "", "State", "", 0},
      {"GET", "/favicon.ico", "", "State", "", 0},
      {"GET", "/favicon.svg", "", "State", "", 0},
      {"GET", "/apple-touch-icon.png", "", "State", "", 0},
      {"GET", "/robots.txt", "", "State", "", 0},
      {"GET", "/playlist.m3u", "", "State,Throttle(60,1)", "Playlist", 60},
      {"GET", "/playlist/{token:[A-Za-z0-9]+}.m3u", "", "State,Throttle(60,1)", "Playlist", 60},
      {"GET", "/live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", "", "State", "MasterPlaylist", 0},
      {"GET", "/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", "", "State", "MasterPlaylist", 0},
      {"GET", "/vod/{slug:[a-z0-9][a-z0-9-]*}.m3u", "", "State,Throttle(60,1)", "VodPlaylist", 60},
      {"GET", "/vod/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}.m3u", "", "State,Throttle(60,1)", "VodPlaylist",
       60},
      {"GET", "/slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+}", "", "State", "Slate", 0},
      {"GET", "/xmltv.xml", "", "State,Throttle(30,1)", "Xmltv", 30},
      {"GET", "/xmltv/{token:[A-Za-z0-9]+}.xml", "", "State,Throttle(30,1)", "Xmltv", 30},

      {"POST", "/api/internal/mediamtx/auth", "", "State", "MediaMtxAuthorize", 0},
      {"GET", "/api/internal/stream/auth", "", "State", "GatewayAuthorize", 0},
      {"HEAD", "/api/internal/stream/auth", "", "State", "GatewayAuthorize", 0},
      {"GET", "/api/internal/watermark/{id:[0-9]+}", "", "State", "WatermarkShow", 0},

      {"POST", "/api/admin/auth/login", "", "State,Throttle(10,1)", "AuthLogin", 10},
      {"POST", "/api/admin/server/reset", "", "State,AuthSanctum,Throttle(5,1)", "ServerReset", 5},
      {"POST", "/api/admin/server/restart", "", "State,AuthSanctum,Throttle(5,1)", "ServerRestart", 5},
      {"GET", "/api/v1/me", "", "State,Integration()", "IntegrationMe", 0},
  };
  // Builds a public panel chain. For example, pub("POST", "/login", "web.login", "WebLogin", 10)
  // gives "State,Session,Csrf,RouteName(web.login),Throttle(10,1),EnsureInstalled" with throttle
  // 10, and a throttle of 0 omits the Throttle step.
  auto pub = [&](std::string method, std::string path, std::string name, std::string handler, int64_t throttle) {
    std::string chain = "State,Session,Csrf,RouteName(" + name + ")";
    if (throttle > 0) chain += ",Throttle(" + std::to_string(throttle) + ",1)";
    t.push_back({method, path, name, chain + ",EnsureInstalled", handler, throttle});
  };
  pub("GET", "/install", "web.install", "InstallShow", 0);
  pub("POST", "/install", "web.install.store", "InstallStore", 10);
  // This parameter has no expression, so the template test keeps it as "{token}" unchanged.
  pub("GET", "/support/{token}", "web.support", "SupportLogin", 10);
  pub("GET", "/login", "web.login", "WebShowLogin", 0);
  pub("POST", "/login", "web.login", "WebLogin", 10);
  pub("POST", "/logout", "web.logout", "WebLogout", 0);
  // Every page is a GET with throttle 0, and its chain ends in RouteName(name).
  auto page = [&](std::string path, std::string name, std::string handler) {
    t.push_back({"GET", path, name,
                 "State,Session,Csrf,EnsureInstalled,AuthWeb,EnsureUiApiToken,RouteName(" + name + ")", handler, 0});
  };
  page("/", "web.dashboard", "PageDashboard");
  page("/channels", "web.channels", "PageChannels");
  page("/channels/{id:[0-9]+}", "web.channel", "PageChannel");
  page("/channels/{id:[0-9]+}/watermark", "web.channel.watermark", "WatermarkShow");
  page("/access-tokens", "web.access-tokens", "PageAccessTokens");
  page("/transcode-profiles", "web.transcode-profiles", "PageTranscodeProfiles");
  page("/admins", "web.admins", "PageAdmins");
  page("/bouquets", "web.bouquets", "PageBouquets");
  page("/settings", "web.settings", "PageSettings");

  // Splits each entry at its first space and prefixes the path with the mount. For example, "GET
  // /channel/{id:[0-9]+}" under /api/admin becomes GET /api/admin/channel/{id:[0-9]+}. Placed rows
  // have no name and throttle 0, so throttled API routes are written as literal rows above.
  auto place = [&](const Set& set, const std::string& mount, const std::string& chain) {
    for (const auto& [route, handler] : set) {
      size_t sp = route.find(' ');
      t.push_back({route.substr(0, sp), mount + route.substr(sp + 1), "", chain, handler, 0});
    }
  };
  const std::string admin = "State,AuthSanctum";
  place({{"GET /auth/me", "AuthMe"},
         {"POST /auth/logout", "AuthLogout"},
         {"POST /server/sync", "ServerSync"},
         {"GET /server_update", "ServerUpdateIndex"},
         {"GET /server_update/{id:[0-9]+}", "ServerUpdateShow"},
         {"POST /server_update/{id:[0-9]+}/accept", "ServerUpdateAccept"},
         {"POST /server_update/{id:[0-9]+}/reject", "ServerUpdateReject"},
         {"GET /integration_key", "IntegrationKeyIndex"},
         {"POST /integration_key", "IntegrationKeyStore"},
         {"PUT /integration_key/{id:[0-9]+}", "IntegrationKeyUpdate"},
         {"DELETE /integration_key/{id:[0-9]+}", "IntegrationKeyDestroy"},
         {"GET /webhook", "WebhookIndex"},
         {"POST /webhook", "WebhookStore"},
         {"PUT /webhook/{id:[0-9]+}", "WebhookUpdate"},
         {"DELETE /webhook/{id:[0-9]+}", "WebhookDestroy"},
         {"POST /webhook/{id:[0-9]+}/rotate-secret", "WebhookRotateSecret"},
         {"POST /webhook/{id:[0-9]+}/test", "WebhookTest"},
         {"GET /setting", "SettingShow"},
         {"PUT /setting", "SettingUpdate"},
         {"POST /setting/telegram-test", "SettingTestTelegram"},
         {"POST /epg_source/import-all", "EpgSourceImportAll"},
         {"GET /user", "UserIndex"},
         {"POST /user", "UserStore"},
         {"GET /user/{id:[0-9]+}", "UserShow"},
         {"PUT /user/{id:[0-9]+}", "UserUpdate"},
         {"DELETE /user/{id:[0-9]+}", "UserDestroy"}},
        "/api/admin", admin);
  // Every shared set gets the same admin chain under /api/admin; the v1 placements below each use
  // their own scope.
  for (const Set* s : {&kStatsSet, &kChannelSet, &kWatermarkSet, &kProfileSet, &kBouquetSet, &kAccessTokenSet,
                       &kEpgSet})
    place(*s, "/api/admin", admin);
  // Scope names need not match set names: the access token set is checked under the lines scope.
  place(kChannelSet, "/api/v1", "State,Integration(channels)");
  place(kAccessTokenSet, "/api/v1", "State,Integration(lines)");
  place(kBouquetSet, "/api/v1", "State,Integration(bouquets)");
  place(kProfileSet, "/api/v1", "State,Integration(profiles)");
  place(kEpgSet, "/api/v1", "State,Integration(epg)");
  place(kStatsSet, "/api/v1", "State,Integration(stats)");
  return t;
}

// Build is called without a callback, so the real table must equal FullTable exactly. Both lists
// are sorted by method and path, then compared row by row in every field. The result of Close is
// deliberately ignored.
TEST(RouteTableTest, TheRouterListsExactlyTheTable) {
  std::unique_ptr<app::App> app = testapp::NewMigrated(std::string(dbx::kSqlite));
  ASSERT_TRUE(app);
  std::unique_ptr<kernel::Kernel> k = kernel::New(app.get(), "test-installation");
  std::shared_ptr<Routes> routes = Build(k.get());
  std::vector<Row> got;
  for (const auto& r : routes->Table.Routes()) {
    std::string chain;
    for (const std::string& m : r->Middleware) chain += (chain.empty() ? "" : ",") + m;
    got.push_back({r->Method, r->Path, r->Name, chain, r->HandlerName, r->Throttle});
  }
  std::vector<Row> want = FullTable();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  (void)app->Close();
}

// The template engine's named routes are the panel's: the same names with
// the same paths, parameters without their expressions.
TEST(RouteTableTest, TemplateRoutesAreThePanelRoutes) {
  // Maps each route name to its path with ":[0-9]+" removed, so "/channels/{id:[0-9]+}/watermark"
  // becomes "/channels/{id}/watermark". Unnamed API and static routes are skipped.
  std::map<std::string, std::string> panel;
  for (const Row& r : FullTable()) {
    if (r.name.empty()) continue;
    std::string path = r.path;
    // Erases the 7 characters of ":[0-9]+" and searches again, so a path with several numeric
    // parameters loses every one.
    for (size_t at; (at = path.find(":[0-9]+")) != std::string::npos;) path.erase(at, 7);
    // A name on several routes, such as web.login on both GET and POST /login, must give the same
    // path each time.
    auto [it, fresh] = panel.emplace(r.name, path);
    if (!fresh) {
      EXPECT_EQ(it->second, path) << r.name;
    }
  }
  std::map<std::string, std::string> engine;
  for (const auto& [name, path] : view::NamedRoutes()) engine.emplace(std::string(name), std::string(path));
  EXPECT_EQ(engine, panel);
  // 14 is the number of distinct panel names: five from the public routes, where web.login counts
  // once, plus nine pages.
  EXPECT_EQ(engine.size(), 14u);
}

}  // namespace
}  // namespace vekplane::http
