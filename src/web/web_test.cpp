// The request context: who the client is, the root URL, JSON clients, the
// logged path, the HTML error page and the static-file answers (over real
// HTTP on loopback).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/time.h"
#include "config/config.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "testing/testing.h"
#include "web/ctx.h"
#include "web/errors.h"
#include "web/file.h"
#include "web/state.h"

namespace vekplane::web {
namespace {

// Stores a configuration read from `env` over the defaults, for the test.
void UseConfig(std::map<std::string, std::string, std::less<>> env) {
  // The transparent comparator lets the loader's string_view keys be looked up without a copy, and
  // a key absent from env reads as empty. The configuration is stored process-wide and outlasts
  // the test that set it, so tests reset it with UseConfig({}).
  config::Set(config::Load(
      [&env](std::string_view k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
      },
      vekplane::testing::TempDir()));
}

// Builds a GET with a fixed Host of "panel.test". Headers are added, not set, so a repeated name
// becomes separate fields, as ClientIP's several-field cases need.
httpd::Request Req(std::string peer, std::vector<std::pair<std::string, std::string>> headers,
                   std::string target = "/") {
  httpd::Request r = httpd::NewRequest("GET", target);
  r.RemoteAddr = std::move(peer);
  r.Host = "panel.test";
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  return r;
}

TEST(ClientIP, TrustAndTheForwardedChain) {
  UseConfig({{"TRUSTED_PROXIES", " 10.0.0.0/8 , 2001:db8::/32, 192.0.2.7"}});
  struct Case {
    std::string peer;
    std::vector<std::string> xff;  // one header field each
    std::string want;
  } cases[] = {
      // An untrusted peer's header is ignored.
      {"203.0.113.9:4000", {"1.2.3.4"}, "203.0.113.9"},
      {"[2001:db9::1]:4000", {"1.2.3.4"}, "2001:db9::1"},
      // Loopback (v4 and v6) and the configured ranges are trusted.
      {"127.0.0.1:5000", {"198.51.100.1"}, "198.51.100.1"},
      {"127.8.9.10:5000", {" 198.51.100.1 "}, "198.51.100.1"},
      {"[::1]:5000", {"198.51.100.1"}, "198.51.100.1"},
      {"10.20.30.40:80", {"198.51.100.1"}, "198.51.100.1"},
      {"[2001:db8::5]:80", {"198.51.100.1"}, "198.51.100.1"},
      {"192.0.2.7:80", {"198.51.100.1"}, "198.51.100.1"},
      {"192.0.2.8:80", {"198.51.100.1"}, "192.0.2.8"},
      // A spoofed leftmost item is ignored: the right-most untrusted item is
      // the one the trusted proxy saw.
      {"127.0.0.1:5000", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1:5000", {"6.6.6.6, 198.51.100.1, 10.1.1.1"}, "198.51.100.1"},
      {"127.0.0.1:5000", {"6.6.6.6", "198.51.100.1"}, "198.51.100.1"},
      // All trusted: the leftmost.
      {"127.0.0.1:5000", {"10.0.0.1, 127.0.0.1"}, "10.0.0.1"},
      // Empty items and an empty header fall back to the peer.
      {"127.0.0.1:5000", {" , "}, "127.0.0.1"},
      {"127.0.0.1:5000", {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const std::string& v : c.xff) h.emplace_back("X-Forwarded-For", v);
    httpd::Request r = Req(c.peer, h);
    EXPECT_EQ(ClientIP(r), c.want) << c.peer;
  }
  UseConfig({});
  httpd::Request r = Req("10.0.0.1:1", {{"X-Forwarded-For", "1.2.3.4"}});
  EXPECT_EQ(ClientIP(r), "10.0.0.1") << "not trusted once TRUSTED_PROXIES is empty";
}

TEST(Root, ForwardedProtoAndHostOnlyFromTrustedPeers) {
  // Only the first comma item of each forwarded header is used, trimmed: " https , http" gives
  // "https" and "a.example, b" gives "a.example". An empty X-Forwarded-Proto leaves the
  // TLS-derived scheme.
  UseConfig({{"TRUSTED_PROXIES", "10.0.0.0/8"}});
  struct Case {
    std::string peer;
    bool tls;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"203.0.113.9:1", false, {}, "http://panel.test"},
      {"203.0.113.9:1", true, {}, "https://panel.test"},
      {"203.0.113.9:1", false, {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "evil"}},
       "http://panel.test"},
      {"127.0.0.1:1", false, {{"X-Forwarded-Proto", " https , http"}, {"X-Forwarded-Host", "a.example, b"}},
       "https://a.example"},
      {"10.1.1.1:1", true, {{"X-Forwarded-Proto", "http"}}, "http://panel.test"},
      {"127.0.0.1:1", true, {{"X-Forwarded-Proto", ""}}, "https://panel.test"},
  };
  for (const Case& c : cases) {
    httpd::Request r = Req(c.peer, c.headers);
    r.TLS = c.tls;
    EXPECT_EQ(Root(r), c.want) << c.peer;
  }
  UseConfig({});
}

TEST(ExpectsJSON, PathAndFirstAcceptItem) {
  // Only the first Accept item counts, so "text/html, application/json" is false. ";q=0.9" is cut
  // before the search, leaving "application/vnd.api+json". "/api" and "/apis/x" lack the "/api/"
  // prefix.
  struct Case {
    std::string path, accept;
    bool want;
  } cases[] = {
      {"/channels", "text/html, application/json", false},
      {"/channels", "application/vnd.api+json;q=0.9", true},
      {"/channels", " application/json ", true},
      {"/channels", "", false},
      {"/api/admin/x", "text/html", true},
      {"/api", "", false},
      {"/apis/x", "", false},
  };
  for (const Case& c : cases) {
    httpd::Request r = Req("127.0.0.1:1", {{"Accept", c.accept}}, c.path);
    EXPECT_EQ(ExpectsJSON(r), c.want) << c.path << " " << c.accept;
  }
}

TEST(LoggedPath, TokensOfViewerRoutesAndQueryAreHidden) {
  // The cases expect a token segment to be masked only where one is present: three segments after
  // /live/ or /dvr/, two after /vod/. The /playlist/ and /xmltv/ file names are masked with their
  // extension kept, all after /support/ is masked, and the query is dropped.
  std::pair<std::string, std::string> cases[] = {
      {"/live/tok123/news/master.m3u8", "/live/***/news/master.m3u8"},
      {"/live/news/master.m3u8", "/live/news/master.m3u8"},
      {"/dvr/tok/news/list", "/dvr/***/news/list"},
      {"/dvr/news/list", "/dvr/news/list"},
      {"/vod/tok/news.m3u", "/vod/***/news.m3u"},
      {"/vod/news.m3u", "/vod/news.m3u"},
      {"/playlist/abcDEF9.m3u", "/playlist/***.m3u"},
      {"/playlist.m3u", "/playlist.m3u"},
      {"/xmltv/abc.xml", "/xmltv/***.xml"},
      {"/xmltv.xml", "/xmltv.xml"},
      {"/support/signed.token", "/support/***"},
      {"/channels/5?token=x", "/channels/5"},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LoggedPath(in), want) << in;
}

TEST(ErrorPage, BytesOfThePage) {
  const std::string body =
      "<body style=\"font-family:sans-serif;background:#0a0c0d;color:#e8eceb;display:flex;"
      "min-height:100vh;align-items:center;justify-content:center\"><div><h1 "
      "style=\"font-size:20px\">";
  // The expected page escapes <, >, &, ' and " in the message, and puts the reason phrase in the
  // title. For 419 the expected title is "419 " with a trailing space. For 429 an empty message
  // shows the reason phrase instead.
  EXPECT_EQ(ErrorPage(404, "Channel <b>&'\""),
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>404 Not "
            "Found</title></head>\n" +
                body + "404</h1><p>Channel &lt;b&gt;&amp;&#039;&quot;</p></div></body></html>\n");
  EXPECT_NE(ErrorPage(419, "").find("<title>419 </title>"), std::string::npos);
  EXPECT_NE(ErrorPage(429, "").find("<p>Too Many Requests</p>"), std::string::npos);
}

TEST(Range, ParseTable) {
  using V = std::vector<ByteRange>;
  // ByteRange is {start, length}. With size 10, "-3" is {7,3}, while "-30" and "2-100" are clamped
  // to the end. A range starting at or past the end is dropped, and kNoOverlap comes only when
  // nothing is left, so "10-,0-0" keeps {0,1}. Bad syntax gives kInvalid.
  struct Case {
    std::string header;
    int64_t size;
    RangeError err;
    V want;
  } cases[] = {
      {"", 10, RangeError::kNone, {}},
      {"bytes=0-4", 10, RangeError::kNone, {{0, 5}}},
      {"bytes=5-", 10, RangeError::kNone, {{5, 5}}},
      {"bytes=-3", 10, RangeError::kNone, {{7, 3}}},
      {"bytes=-30", 10, RangeError::kNone, {{0, 10}}},
      {"bytes=2-100", 10, RangeError::kNone, {{2, 8}}},
      {"bytes= 0-1 , 4-5,", 10, RangeError::kNone, {{0, 2}, {4, 2}}},
      {"bytes=10-", 10, RangeError::kNoOverlap, {}},
      {"bytes=10-,0-0", 10, RangeError::kNone, {{0, 1}}},
      {"bytes=5-4", 10, RangeError::kInvalid, {}},
      {"bytes=x-4", 10, RangeError::kInvalid, {}},
      {"bytes=--4", 10, RangeError::kInvalid, {}},
      {"bytes=-", 10, RangeError::kInvalid, {}},
      {"bytes=4", 10, RangeError::kInvalid, {}},
      {"items=0-1", 10, RangeError::kInvalid, {}},
      {"bytes=0-0", 0, RangeError::kNoOverlap, {}},
      {"bytes=-0", 10, RangeError::kNoOverlap, {}},
      {"bytes=-0,2-3", 10, RangeError::kNone, {{2, 2}}},
      {"bytes=-5", 0, RangeError::kNoOverlap, {}},
  };
  for (const Case& c : cases) {
    V got;
    EXPECT_EQ(ParseRange(c.header, c.size, &got), c.err) << c.header;
    EXPECT_EQ(got, c.want) << c.header;
  }
}

TEST(HTTPDate, ThreeForms) {
  // One instant in three accepted forms: the fixed date, the two-digit-year form with a full
  // weekday, and the asctime form with a space-padded day. Feb 31 fails rather than rolling over.
  Time want = Time::FromCivil(base::Civil{1994, 11, 6, 8, 49, 37, 0});
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_EQ(ParseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate(base::FormatHTTPDate(want)), want);
}

// A server that answers every request with `fn`, under a State.
class Serve {
 public:
  // The State carrying Root is attached before the handler runs, so StateOf inside the handler
  // sees this request's record.
  explicit Serve(Handler fn)
      : srv_([fn](httpd::ResponseWriter& w, httpd::Request& r) {
          {
    State st;
    st.Root = Root(r);
    WithState(r, std::move(st));
  }
          Adapt(fn)(w, r);
        }) {}
  httpd::RawResponse Get(const std::string& path, const std::string& headers = "",
                         const std::string& method = "GET") {
    // Each header line passed in must end in \r\n. A failed round trip is recorded as a test
    // failure and an empty RawResponse is returned, so the caller's checks fail instead of
    // dereferencing an error.
    Result<httpd::RawResponse> res = httpd::RoundTrip(
        srv_.Port(), method + " " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "Connection: close\r\n\r\n");
    EXPECT_TRUE(res.ok()) << res.error().Message();
    return res.ok() ? *res : httpd::RawResponse{};
  }

 private:
  httpd::TestServer srv_;
};

TEST(File, ConditionalRequestsAndRanges) {
  UseConfig({});
  std::string dir = vekplane::testing::TempDir();
  std::string path = dir + "/logo.png";
  // An 8-byte PNG signature plus 92 bytes gives 100 in all, the /100 in each expected
  // Content-Range.
  std::string data = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(92, 'x');  // 100 bytes
  std::ofstream(path, std::ios::binary) << data;
  std::string blob = dir + "/blob";
  // A name with no extension, so the expected type can come only from the leading bytes.
  std::ofstream(blob, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "zz";
  Time mtime = Time::FromCivil(base::Civil{2026, 1, 2, 3, 4, 5, 0});
  {
    // Both times are set to whole seconds, so Last-Modified equals lm exactly; HTTP dates have
    // one-second resolution.
    struct timespec ts[2] = {{mtime.Unix(), 0}, {mtime.Unix(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  const std::string lm = base::FormatHTTPDate(mtime);

  Serve s([&](Ctx& c) -> Error {
    // The path minus its leading slash names a file in dir. "/" gives dir itself, which is
    // expected to answer 404.
    std::string name = c.R.Path.substr(1);
    c.File(dir + "/" + name, {{"x-extra", "1"}});
    return Error();
  });

  httpd::RawResponse full = s.Get("/logo.png");
  EXPECT_EQ(full.Status, 200);
  EXPECT_EQ(full.Body, data);
  EXPECT_EQ(full.Header.Get("Content-Type"), "image/png");
  EXPECT_EQ(full.Header.Get("Last-Modified"), lm);
  EXPECT_EQ(full.Header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.Header.Get("X-Extra"), "1");

  // No extension: the first bytes tell the type.
  EXPECT_EQ(s.Get("/blob").Header.Get("Content-Type"), "image/png");

  struct Case {
    std::string headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"If-Modified-Since: " + lm + "\r\n", 304, "", ""},
      {"If-Modified-Since: " + base::FormatHTTPDate(mtime.AddSeconds(-1)) + "\r\n", 200, data, ""},
      {"If-Unmodified-Since: " + base::FormatHTTPDate(mtime.AddSeconds(-1)) + "\r\n", 412, "", ""},
      {"Range: bytes=0-3\r\n", 206, data.substr(0, 4), "bytes 0-3/100"},
      {"Range: bytes=-2\r\n", 206, "xx", "bytes 98-99/100"},
      {"Range: bytes=100-\r\n", 416, "invalid range: failed to overlap\n", "bytes */100"},
      {"Range: bytes=9-3\r\n", 416, "invalid range\n", ""},
      // If-Range with the modification time keeps the range, another date drops it.
      {"Range: bytes=0-3\r\nIf-Range: " + lm + "\r\n", 206, data.substr(0, 4), "bytes 0-3/100"},
      {"Range: bytes=0-3\r\nIf-Range: " + base::FormatHTTPDate(mtime.AddSeconds(9)) + "\r\n", 200, data, ""},
  };
  for (const Case& c : cases) {
    httpd::RawResponse res = s.Get("/logo.png", c.headers);
    EXPECT_EQ(res.Status, c.status) << c.headers;
    EXPECT_EQ(res.Body, c.body) << c.headers;
    EXPECT_EQ(res.Header.Get("Content-Range"), c.contentRange) << c.headers;
  }

  // Two ranges give multipart/byteranges. Each part carries its own Content-Range and the file's
  // type, and the body ends with the boundary followed by "--".
  httpd::RawResponse multi = s.Get("/logo.png", "Range: bytes=0-1,98-99\r\n");
  EXPECT_EQ(multi.Status, 206);
  std::string ct = multi.Header.Get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(multi.Body, "--" + b + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: image/png\r\n\r\n" +
                            data.substr(0, 2) + "\r\n--" + b +
                            "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: image/png\r\n\r\nxx\r\n--" +
                            b + "--\r\n");

  httpd::RawResponse missing = s.Get("/nope.png");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  EXPECT_EQ(s.Get("/").Status, 404) << "a directory is not a file";
}

TEST(File, EmbeddedFilesAnswer304OnTheirETag) {
  // The embedded file has only a name and content. The expected answer has an ETag equal to
  // ContentETag of that content and no Last-Modified.
  static const base::EmbeddedFile files[] = {{"robots.txt", "User-agent: *\n"}};
  base::EmbeddedFS fs(files, 1);
  Serve s([&](Ctx& c) -> Error {
    ServeEmbedded(c.W, c.R, fs, c.R.Path.substr(1));
    return Error();
  });
  httpd::RawResponse first = s.Get("/robots.txt");
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, "User-agent: *\n");
  EXPECT_EQ(first.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  std::string tag = first.Header.Get("ETag");
  ASSERT_EQ(tag, ContentETag("User-agent: *\n"));
  EXPECT_FALSE(first.Header.Has("Last-Modified"));

  // If-None-Match compares weakly: the same tag with a "W/" prefix still gives 304, while another
  // tag gives 200.
  httpd::RawResponse again = s.Get("/robots.txt", "If-None-Match: W/" + tag + "\r\n");
  EXPECT_EQ(again.Status, 304);
  EXPECT_EQ(again.Body, "");
  EXPECT_EQ(s.Get("/robots.txt", "If-None-Match: \"other\"\r\n").Status, 200);
  // An If-Match tag that does not match gives 412. If-Range with the current tag keeps the range,
  // giving the first four bytes.
  EXPECT_EQ(s.Get("/robots.txt", "If-Match: \"other\"\r\n").Status, 412);
  EXPECT_EQ(s.Get("/robots.txt", "Range: bytes=0-3\r\nIf-Range: " + tag + "\r\n").Body, "User");
  EXPECT_EQ(s.Get("/missing").Status, 404);
}

TEST(Ctx, ParamsPagesRedirectsAndURLs) {
  UseConfig({});
  httpd::Request r = Req("127.0.0.1:1", {}, "/x?page=0");
  {
    State st;
    st.Root = "http://h";
    WithState(r, std::move(st));
  }
  r.SetContext(RouteParams{{{"id", "42"}, {"big", "99999999999999999999"}, {"neg", "-99999999999999999999"},
                            {"word", "abc"}}});
  httpd::ResponseRecorder w;
  Ctx c(w, r);
  EXPECT_EQ(c.Param("id"), "42");
  EXPECT_EQ(c.Param("none"), "");
  EXPECT_EQ(c.ParamInt64("id"), 42);
  // Out-of-range numbers saturate at INT64_MAX and INT64_MIN, and a non-number gives 0.
  EXPECT_EQ(c.ParamInt64("big"), INT64_MAX);
  EXPECT_EQ(c.ParamInt64("neg"), INT64_MIN);
  EXPECT_EQ(c.ParamInt64("word"), 0);
  // Zero, negative, non-numeric and missing page values all give page 1.
  for (std::string q : {"page=0", "page=-3", "page=word", ""}) {
    r.RawQuery = q;
    EXPECT_EQ(c.Page(), 1) << q;
  }
  r.RawQuery = "page=7";
  EXPECT_EQ(c.Page(), 7);
  // Pairs that fill no path parameter end up in the query, and an unknown route name yields the
  // bare root.
  EXPECT_EQ(c.RouteURL("web.channel", {"id", 5, "tab", "info"}), "http://h/channels/5?tab=info");
  EXPECT_EQ(c.RouteURL("nope"), "http://h");
  EXPECT_EQ(c.Back(), "http://h/");
  c.Redirect("/");
  EXPECT_EQ(w.Code, 302);
  EXPECT_EQ(w.HeaderMap.Get("Location"), "http://h");
  httpd::ResponseRecorder w2;
  Ctx c2(w2, r);
  c2.Redirect("/channels");
  EXPECT_EQ(w2.HeaderMap.Get("Location"), "http://h/channels");
  // Crumb titles the first path segment and falls back to "Overview" for the root and for unknown
  // sections.
  EXPECT_EQ(Crumb("/channels/12/watermark"), "Channels");
  EXPECT_EQ(Crumb("/admins/"), "Admins");
  EXPECT_EQ(Crumb("/"), "Overview");
  EXPECT_EQ(Crumb("/elsewhere"), "Overview");
}

TEST(State, StateOfWithoutStateIsDetached) {
  httpd::Request r = httpd::NewRequest("GET", "/");
  // With no State attached, the write lands in the per-thread scratch record, which the next
  // StateOf resets.
  StateOf(r).RouteName = "lost";
  EXPECT_EQ(StateOf(r).RouteName, "");
  WithState(r, State{});
  StateOf(r).RouteName = "kept";
  EXPECT_EQ(StateOf(r).RouteName, "kept");
}

}  // namespace
}  // namespace vekplane::web
