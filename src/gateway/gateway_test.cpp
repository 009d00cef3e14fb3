// The gateway over loopback: a real server in front of the real router and
// kernel (both dialects), relaying to a media-server stand-in that records
// what it is sent.

#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/testapp.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/server.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/accesstoken/find_usable.h"
#include "testing/ok.h"

namespace vekplane::gateway {
namespace {

using namespace std::chrono_literals;

// Every test that installs a fake clock starts from this one instant, so the advances that follow
// cross the 5 s and 3 s cache lifetimes and the 30 s sweep interval at known points.
Time T0() { return Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}); }

// The media server's HLS and playback servers in one: it records every
// request and answers by the file asked for.
class MediaServer {
 public:
  // One recorded request: the target as sent, query included, the Host, and the whole header, so
  // tests can check what the gateway strips, replaces and passes on.
  struct Seen {
    std::string method, target, host;
    base::Header header;
  };

  // The server's handler forwards to Serve on this object; srv_ is the last member, so it is built
  // after the state Serve touches and destroyed before it.
  MediaServer()
      : srv_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}
  // Release runs before any member is destroyed, so a stall.ts handler stops waiting on cv_ before
  // srv_ is torn down rather than ticking on.
  ~MediaServer() { Release(); }

  std::string URL() const { return srv_.URL(); }
  // Returns a copy taken under mu_, so a test can count requests while handlers are still
  // appending.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // An empty Seen when nothing has arrived yet, so comparisons fail on empty strings instead of
  // reading past an empty vector.
  Seen Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  // Stalled answers that noticed their reader was gone.
  int Abandoned() const { return abandoned_.load(); }
  // Sets released_ under mu_ and then wakes every waiter; stall.ts loops test released_ both in
  // the wait predicate and in the loop condition. Calling it again, as the destructor does,
  // changes nothing.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Records the request first and then answers by the last path segment: chunks.ts and stall.ts
  // stream slowly, and any other file gets a small playlist.
  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({r.Method, r.RequestURI, r.Host, r.Header});
    }
    // The text after the last '/', e.g. "/live/news/chunks.ts" gives "chunks.ts"; with no '/',
    // rfind gives npos, npos + 1 wraps to 0, and the whole path is used.
    std::string file = r.RawPath.substr(r.RawPath.rfind('/') + 1);
    // Three pieces with a flush after each, so a relay that buffers the whole answer would show
    // "two" alongside "one".
    if (file == "chunks.ts") {
      for (const char* piece : {"one", "two", "three"}) {
        // No pause before "one" and 200 ms before each later piece, so "three" comes about 400 ms
        // after "one"; PiecesArriveAsTheyCome allows a 300 ms margin.
        if (std::string_view(piece) != "one") std::this_thread::sleep_for(200ms);
        // A non-empty Error from Write or Flush means the reader is gone, and the handler stops
        // writing.
        if (w.Write(piece) || w.Flush()) return;
      }
      return;
    }
    if (file == "stall.ts") {
      // Writes a byte now and then until released or the reader leaves.
      std::unique_lock<std::mutex> lock(mu_);
      // At most 800 ticks of about 25 ms each, roughly 20 s, unless Release comes first.
      for (int i = 0; i < 800 && !released_; ++i) {
        // The byte is written with mu_ unlocked, so a write that blocks does not hold up Release,
        // Requests or other handlers.
        lock.unlock();
        Error e = w.Write("x");
        if (!e) e = w.Flush();
        lock.lock();
        // A failed write or flush is counted as an abandoned answer; StalledViewersHoldNoWorker
        // waits for one per closed viewer.
        if (e) {
          abandoned_++;
          return;
        }
        // Waits out the tick, or returns at once when released_ becomes true.
        cv_.wait_for(lock, 25ms, [this] { return released_; });
      }
      return;
    }
    // The playlist echoes the raw path and carries CORS, credentials and caching headers that the
    // live relay rewrites, plus X-Upstream, which it passes on unchanged.
    w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
    w.Header().Set("Access-Control-Allow-Origin", "https://origin.example");
    w.Header().Set("Access-Control-Allow-Credentials", "true");
    w.Header().Set("Cache-Control", "max-age=60");
    w.Header().Set("X-Upstream", "yes");
    (void)w.Write("#EXTM3U\n" + r.RawPath + "\n");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  bool released_ = false;   // guarded by mu_
  // Atomic, because the test thread reads it without taking mu_.
  std::atomic<int> abandoned_{0};
  httpd::TestServer srv_;
};

// Each test runs once per database dialect; GetParam() is compared with dbx::kPgsql to choose
// boolean literals.
class GatewayTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The HLS and playback addresses both point at the one MediaServer, so every relayed request is
  // recorded in the same list.
  void SetUp() override { Start(media_.URL(), media_.URL()); }
  void TearDown() override { Stop(); }

  // Builds a migrated app configured with the media addresses, then a kernel, a gateway whose
  // secret is "cdn-secret", and a server with its inline fast path on an ephemeral loopback port.
  // A failing ASSERT returns only from this helper.
  void Start(const std::string& hls, const std::string& playback) {
    app_ = testapp::NewMigrated(GetParam(), {{"MEDIAMTX_HLS_URL", hls}, {"MEDIAMTX_PLAYBACK_URL", playback}});
    ASSERT_TRUE(app_);
    k_ = kernel::New(app_.get(), "test-installation");
    gw_ = std::make_unique<Gateway>(k_.get(), http::New(k_.get()), "cdn-secret");
    httpd::ServerOptions o;
    o.workers = kWorkers;
    o.io_threads = 2;
    o.inline_handler = gw_->Inline();
    srv_ = std::make_unique<httpd::Server>(o, gw_->Handler());
    ASSERT_OK(srv_->Listen("127.0.0.1:0"));
  }
  // Tears down in reverse order: the server first, because the Gateway must outlive it, then the
  // gateway, kernel and app. Every step checks or resets its pointer, so TearDown after
  // BadGatewayTexts' own Stop/Start cycles works.
  void Stop() {
    if (srv_) (void)srv_->Shutdown(2s);
    srv_.reset();
    gw_.reset();
    k_.reset();
    if (app_) (void)app_->Close();
    app_.reset();
  }

  // The rows are written around the use cases, so each write bumps the
  // catalogue's version as a use case's write does.
  int64_t Insert(std::string_view table, models::Attrs a) {
    // Goes through Catalogue.AfterWrite, so the catalogue version moves just as it does after a
    // use case's write.
    Result<int64_t> id = app_->Catalogue.AfterWrite(app_->Q.Insert(table, a));
    // On failure the test is marked failed and the id returned is 0.
    EXPECT_TRUE(id.ok()) << table << ": " << (id.ok() ? "" : id.error().Message());
    return id.value_or(0);
  }
  // Fills the required columns from the slug, e.g. slug "news" gets stream key "key-news". The
  // channel is enabled unless the caller set is_enabled.
  int64_t Channel(const std::string& slug, models::Attrs a = {}) {
    a.Set("name", slug).Set("slug", slug).Set("source_type", 1).Set("stream_key", "key-" + slug);
    if (!a.Has("is_enabled")) a.Set("is_enabled", true);
    return Insert("channels", a);
  }
  int64_t Token(const std::string& text, models::Attrs a = {}) {
    a.Set("name", "line " + text).Set("token", text);
    return Insert("access_tokens", a);
  }
  // Raw SQL through AfterWrite, used to change rows behind the caches' backs.
  void Exec(const std::string& sql) { ASSERT_TRUE(app_->Catalogue.AfterWrite(app_->Q.Exec(sql, {})).ok()) << sql; }

  // One request on a fresh connection; `extra` holds more header lines.
  httpd::RawResponse Get(const std::string& target, const std::string& extra = "",
                         const std::string& method = "GET", const std::string& body = "") {
    // Host is tv.example, which the relay passes upstream, and Connection: close gives one request
    // per connection.
    Result<httpd::RawResponse> r =
        httpd::RoundTrip(srv_->Port(), method + " " + target + " HTTP/1.1\r\nHost: tv.example\r\n" + extra +
                                           "Connection: close\r\n\r\n" + body);
    EXPECT_TRUE(r.ok()) << target;
    // A failed round trip yields an empty response with status 0.
    return r.ok() ? *r : httpd::RawResponse{};
  }
  // The status and body of a viewer request from `ip` (sent as the
  // loopback peer's X-Forwarded-For, which names the client).
  std::string From(const std::string& ip, const std::string& target) {
    // The peer is loopback, so X-Forwarded-For names the client; the per-address User-Agent keeps
    // each viewer distinct.
    httpd::RawResponse r = Get(target, "X-Forwarded-For: " + ip + "\r\nUser-Agent: player/" + ip + "\r\n");
    // Status and body joined by a space, e.g. "403 403 Forbidden\n".
    return std::to_string(r.Status) + " " + r.Body;
  }

  // StalledViewersHoldNoWorker opens three times this many stalled viewers, 12, to show that
  // relays do not hold workers.
  static constexpr int kWorkers = 4;
  MediaServer media_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<httpd::Server> srv_;
};

// Calls ServeHTTP directly with a recorder so RemoteAddr can be set to peers that are not
// loopback, which a real loopback connection cannot produce.
TEST_P(GatewayTest, RoutingTable) {
  const int64_t news = Channel("news", models::Attrs().Set("is_public", true));
  const int64_t hd = Insert("transcode_profiles", models::Attrs().Set("name", "hd").Set("suffix", "hd").Set(
                                                      "video_bitrate_kbps", 3000));
  ASSERT_OK(models::SyncChannelProfiles(app_->Q, news, {hd}));

  // Peers that are not loopback cannot connect over loopback: the handler
  // sees them in recorded requests.
  struct Case {
    std::string peer, target, xff;
    int status;
    std::string body;  // a prefix; "" for any
  } cases[] = {
      {"192.0.2.1:1234", "/healthz", "", 200, "ok\n"},
      {"192.0.2.1:1234", "/api/internal/mediamtx/auth", "", 404, "404 page not found\n"},
      {"192.0.2.1:1234", "/api/internal/mediamtx/auth", "127.0.0.1", 404, "404 page not found\n"},
      {"192.0.2.1:1234", "/api/internal/stream/auth", "::1", 404, "404 page not found\n"},
      {"[2001:db8::1]:80", "/api/internal/stream/auth", "", 404, "404 page not found\n"},
      {"[::ffff:192.0.2.1]:80", "/api/internal/stream/auth", "", 404, "404 page not found\n"},
      // Other spellings of the tree are not it for the router either.
      {"192.0.2.1:1234", "/api/%69nternal/stream/auth", "", 404, ""},
      {"192.0.2.1:1234", "/api//internal/stream/auth", "", 404, ""},
      {"192.0.2.1:1234", "/api/internal%2Fstream/auth", "", 404, ""},
      // From loopback the hook answers (a refusal: no credentials).
      {"127.0.0.1:5000", "/api/internal/stream/auth", "", 403, ""},
      {"[::1]:5000", "/api/internal/stream/auth", "", 403, ""},
      {"[::ffff:127.0.0.2]:5000", "/api/internal/stream/auth", "", 403, ""},
      {"192.0.2.1:1234", "/up", "", 200, ""},
  };
  // X-Forwarded-For is set only when the case names one; the cases show that a loopback value in
  // it does not open the internal tree to a stranger.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.target + " xff=" + c.xff);
    httpd::Request r = httpd::NewRequest("GET", c.target);
    r.RemoteAddr = c.peer;
    if (!c.xff.empty()) r.Header.Set("X-Forwarded-For", c.xff);
    httpd::ResponseRecorder w;
    gw_->ServeHTTP(w, r);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(w.Body.substr(0, c.body.size()), c.body);
    if (c.target == "/healthz") { EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "text/plain"); }
    // The gateway's own refusal of the internal tree carries the same body and headers as the
    // router's not-found answer.
    if (c.body == "404 page not found\n") {
      EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.HeaderMap.Get("X-Content-Type-Options"), "nosniff");
    }
  }

  // Master playlists go to the router, with or without a token segment; a
  // "_" in the slug is no master path and is relayed like any live file.
  size_t before = media_.Requests().size();
  // The master playlist comes from the router, not from the media server.
  EXPECT_NE(Get("/live/news/master.m3u8").Body.find("#EXTM3U"), std::string::npos);
  Get("/live/abc123/news/master.m3u8");
  // Neither master request reached the media server.
  EXPECT_EQ(media_.Requests().size(), before);
  // "news_hd" is not a master path, so this one is relayed and the upstream's X-Upstream header
  // comes back.
  httpd::RawResponse relayed = Get("/live/news_hd/master.m3u8");
  EXPECT_EQ(relayed.Status, 200);
  EXPECT_EQ(media_.Last().target, "/live/news_hd/master.m3u8");
  EXPECT_EQ(relayed.Header.Get("X-Upstream"), "yes");
}

TEST_P(GatewayTest, UpstreamRequestAndAnswer) {
  const int64_t news = Channel("news", models::Attrs().Set("dvr_enabled", true));
  Token("tok");
  (void)news;
  // The token segment "tok" is dropped from the upstream path, while the query goes upstream byte
  // for byte, repeated "a" and "%20" included.
  httpd::RawResponse r = Get("/live/tok/news/index.m3u8?a=1&b=%20x&a=2",
                             "Cookie: session=secret\r\n"
                             "Authorization: Basic dXNlcjpwYXNz\r\n"
                             "Connection: X-Hop\r\n"
                             "X-Hop: drop me\r\n"
                             "Keep-Alive: timeout=5\r\n"
                             "Proxy-Authorization: Basic eA==\r\n"
                             "Te: trailers\r\n"
                             "Upgrade: websocket\r\n"
                             "Forwarded: for=192.0.2.9\r\n"
                             "X-Forwarded-For: 192.0.2.9\r\n"
                             "X-Forwarded-Host: evil.example\r\n"
                             "X-Forwarded-Proto: https\r\n"
                             "X-Player: hls.js\r\n");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "#EXTM3U\n/live/news/index.m3u8\n");
  // The upstream's single-origin CORS headers and credentials flag are replaced with one wildcard
  // origin, and Cache-Control becomes no-store.
  EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header.Values("Access-Control-Allow-Origin").size(), 1u);
  EXPECT_FALSE(r.Header.Has("Access-Control-Allow-Credentials"));
  EXPECT_EQ(r.Header.Get("Access-Control-Allow-Headers"), "Range, Origin, Content-Type, Accept");
  EXPECT_EQ(r.Header.Get("Access-Control-Expose-Headers"), "Content-Length, Content-Range");
  EXPECT_EQ(r.Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.Header.Get("X-Upstream"), "yes");

  MediaServer::Seen up = media_.Last();
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/live/news/index.m3u8?a=1&b=%20x&a=2");
  EXPECT_EQ(up.host, "tv.example");
  // The viewer's Basic credentials are dropped, and exactly one Authorization value, the bearer
  // secret, goes upstream.
  EXPECT_EQ(up.header.Get("Authorization"), "Bearer cdn-secret");
  EXPECT_EQ(up.header.Values("Authorization").size(), 1u);
  EXPECT_EQ(up.header.Get("X-Player"), "hls.js");
  // Hop-by-hop headers, X-Hop (which Connection named), cookies and every forwarding header are
  // removed; X-Player shows that other headers pass.
  for (const char* gone : {"Cookie", "X-Hop", "Keep-Alive", "Proxy-Authorization", "Te", "Upgrade", "Forwarded",
                           "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    EXPECT_FALSE(up.header.Has(gone)) << gone;
  }

  // Recordings: fetched at the decision's path and query, without the
  // secret; the media server's caching stays.
  r = Get("/dvr/tok/news/list?start=2026-03-01T10%3A00%3A00Z", "Cookie: a=b\r\n");
  ASSERT_EQ(r.Status, 200) << r.Body;
  // The recording request becomes "/list" with path=live%2Fnews placed before the viewer's own
  // query.
  EXPECT_EQ(media_.Last().target, "/list?path=live%2Fnews&start=2026-03-01T10%3A00%3A00Z");
  EXPECT_FALSE(media_.Last().header.Has("Authorization"));
  EXPECT_FALSE(media_.Last().header.Has("Cookie"));
  EXPECT_EQ(r.Header.Get("Cache-Control"), "max-age=60");
  EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), "*");

  // Kept-alive viewer connections carry one relayed answer after another,
  // HEAD included.
  Result<httpd::RawConn> c = httpd::RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c.ok());
  // Three relayed answers in turn on one kept-alive connection, each with its own upstream path.
  for (const char* file : {"a.ts", "b.ts", "c.m3u8"}) {
    ASSERT_OK(c->Send(std::string("GET /live/tok/news/") + file + " HTTP/1.1\r\nHost: tv.example\r\n\r\n"));
    Result<httpd::RawResponse> a = c->ReadResponse();
    ASSERT_TRUE(a.ok()) << file;
    EXPECT_EQ(a->Body, std::string("#EXTM3U\n/live/news/") + file + "\n");
  }
  ASSERT_OK(c->Send("HEAD /live/tok/news/d.ts HTTP/1.1\r\nHost: tv.example\r\n\r\n"));
  Result<httpd::RawResponse> head = c->ReadResponse(true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Status, 200);
  // The HEAD answer arrives without a body, and the upstream saw HEAD too.
  EXPECT_EQ(head->Body, "");
  EXPECT_EQ(media_.Last().method, "HEAD");
}

TEST_P(GatewayTest, DecisionCache) {
  clock::ScopedFakeTime t(T0());
  Channel("news");
  Channel("pub", models::Attrs().Set("is_public", true).Set("dvr_enabled", true));
  Channel("priv");
  Token("tok");

  // Allowed: remembered 5 s for the directory and address, even after the
  // token is switched off; then the change applies.
  EXPECT_EQ(From("198.51.100.1", "/live/tok/news/seg1.ts").substr(0, 3), "200");
  // Boolean literals differ by dialect: false/true for PostgreSQL, 0/1 otherwise.
  Exec("UPDATE access_tokens SET is_active = " + std::string(GetParam() == dbx::kPgsql ? "false" : "0"));
  // Clears the token module's own cache, so only the gateway's decision cache can still allow the
  // viewer.
  modules::accesstoken::ForgetCachedToken(k_->AccessTokens.get(), "tok");  // as switching it off does
  // 4.9 s is still inside the 5 s lifetime of an allowed decision.
  t.Advance(4900ms);
  EXPECT_EQ(From("198.51.100.1", "/live/tok/news/seg2.ts").substr(0, 3), "200");
  EXPECT_EQ(From("198.51.100.2", "/live/tok/news/seg2.ts"), "403 403 Forbidden\n");  // another address decides anew
  // Now 5.1 s after the decision, so the entry has expired and the refusal applies.
  t.Advance(200ms);
  EXPECT_EQ(From("198.51.100.1", "/live/tok/news/seg3.ts"), "403 403 Forbidden\n");

  // 403 and 401 refusals are remembered 3 s.
  EXPECT_EQ(From("198.51.100.3", "/live/later/news/index.m3u8"), "403 403 Forbidden\n");
  EXPECT_EQ(From("198.51.100.3", "/live/priv/index.m3u8"), "403 403 Forbidden\n");  // 401 answers 403
  Token("later");
  modules::accesstoken::ForgetCachedToken(k_->AccessTokens.get(), "later");
  Exec("UPDATE channels SET is_public = " + std::string(GetParam() == dbx::kPgsql ? "true" : "1") +
       " WHERE slug = 'priv'");
  // 2.9 s is inside the 3 s refusal lifetime, so both stale refusals still hold even though token
  // and channel now allow access.
  t.Advance(2900ms);
  EXPECT_EQ(From("198.51.100.3", "/live/later/news/seg1.ts"), "403 403 Forbidden\n");
  EXPECT_EQ(From("198.51.100.3", "/live/priv/seg1.ts"), "403 403 Forbidden\n");
  // At 3.1 s the refusals have expired and fresh decisions allow both.
  t.Advance(200ms);
  EXPECT_EQ(From("198.51.100.3", "/live/later/news/seg2.ts").substr(0, 3), "200");
  EXPECT_EQ(From("198.51.100.3", "/live/priv/seg2.ts").substr(0, 3), "200");

  // 404 is decided on every request.
  EXPECT_EQ(From("198.51.100.4", "/live/fresh/index.m3u8"), "404 404 Not Found\n");
  Channel("fresh", models::Attrs().Set("is_public", true));
  EXPECT_EQ(From("198.51.100.4", "/live/fresh/index.m3u8").substr(0, 3), "200");

  // Recordings are never remembered.
  EXPECT_EQ(From("198.51.100.5", "/dvr/pub/list").substr(0, 3), "200");
  Exec("UPDATE channels SET dvr_enabled = " + std::string(GetParam() == dbx::kPgsql ? "false" : "0") +
       " WHERE slug = 'pub'");
  EXPECT_EQ(From("198.51.100.5", "/dvr/pub/list"), "404 404 Not Found\n");

  // Expired entries leave with the next sweep.
  EXPECT_GT(gw_->CacheSize(), 1u);
  // 31 s exceeds the 30 s sweep interval, so the next lookup sweeps, and only its own fresh
  // allowed entry remains.
  t.Advance(31s);
  EXPECT_EQ(From("198.51.100.6", "/live/fresh/index.m3u8").substr(0, 3), "200");
  EXPECT_EQ(gw_->CacheSize(), 1u);
}

TEST_P(GatewayTest, DecisionCacheOfLongPathsStaysBounded) {
  // Refusals of the longest paths a request line allows are remembered
  // under a digest of their key: the cache holds a few hundred bytes per
  // directory and address, not the path, and the sweep frees them all.
  clock::ScopedFakeTime t(T0());
  Channel("alpha");  // private: an unknown line is refused 403
  constexpr int kBurst = 20000;
  constexpr int kClients = 4;
  const std::string prefix = "GET /live/";
  const std::string suffix = "/alpha/index.m3u8 HTTP/1.1";
  // Each token is long enough to bring the request line to exactly kMaxRequestLine.
  const size_t token_len = httpd::kMaxRequestLine - prefix.size() - suffix.size();
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Result<httpd::RawConn> conn = httpd::RawConn::Dial(srv_->Port(), 60s);
      if (!conn.ok()) return;
      // Client c sends tokens c, c+4, c+8 and so on, so the four clients together send every
      // number below kBurst once.
      for (int i = c; i < kBurst; i += kClients) {
        std::string token = std::to_string(i);
        // The leading decimal number keeps each token distinct; the 'T' padding brings it to the
        // full length.
        token += std::string(token_len - token.size(), 'T');
        if (conn->Send(prefix + token + suffix + "\r\nHost: tv.example\r\n\r\n")) return;
        Result<httpd::RawResponse> r = conn->ReadResponse();
        if (!r.ok()) return;
        if (r->Status == 403) ++refused;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(refused.load(), kBurst);
  // Every refusal is stored, because 20000 entries stay under kMaxCacheEntries.
  EXPECT_EQ(gw_->CacheSize(), static_cast<size_t>(kBurst));
  EXPECT_LE(gw_->CacheSize(), Gateway::kMaxCacheEntries);
  EXPECT_LE(gw_->CacheBytes(), Gateway::kMaxCacheBytes);
  // Under 256 bytes per entry on average, far below the path length, which shows entries hold a
  // digest and not the path.
  EXPECT_LT(gw_->CacheBytes(), static_cast<size_t>(kBurst) * 256);
  // 4 s exceeds the 3 s refusal lifetime, so the sweep frees every entry and the memory goes back.
  t.Advance(4s);
  gw_->SweepCache();
  EXPECT_EQ(gw_->CacheSize(), 0u);
  EXPECT_LT(gw_->CacheBytes(), 4096u);
}

TEST_P(GatewayTest, OverTheSessionLimitPlaysTheSlate) {
  clock::ScopedFakeTime t(T0());
  Channel("news");
  // This token allows a single session.
  Token("one", models::Attrs().Set("max_sessions", 1));
  ASSERT_EQ(From("198.51.100.1", "/live/one/news/index.m3u8").substr(0, 3), "200");
  // The second address takes the only session and the first viewer loses it.
  ASSERT_EQ(From("198.51.100.2", "/live/one/news/index.m3u8").substr(0, 3), "200");  // the first is kicked
  // 6 s outlasts the first viewer's 5 s allowed entry, so the next request is decided afresh.
  t.Advance(6s);  // past the first viewer's remembered decision
  size_t before = media_.Requests().size();
  httpd::RawResponse playlist = Get("/live/one/news/index.m3u8?x=1",
                                    "X-Forwarded-For: 198.51.100.1\r\nUser-Agent: player/198.51.100.1\r\n");
  EXPECT_EQ(playlist.Status, 200);
  // The viewer over the limit gets a playlist that points at the slate clip.
  EXPECT_NE(playlist.Body.find("slate.ts"), std::string::npos) << playlist.Body;
  httpd::RawResponse clip =
      Get("/live/one/news/slate.ts", "X-Forwarded-For: 198.51.100.1\r\nUser-Agent: player/198.51.100.1\r\n");
  EXPECT_EQ(clip.Status, 200);
  EXPECT_EQ(clip.Header.Get("Content-Type"), "video/mp2t");
  // The clip is served from the app's slate data, byte for byte, with no upstream request (checked
  // next).
  EXPECT_EQ(clip.Body, app_->Slates.Data("slates/limit-exceeded/slate.ts"));
  EXPECT_EQ(media_.Requests().size(), before);
}

TEST_P(GatewayTest, BadGatewayTexts) {
  // A port that nothing listens on.
  int closed;
  {
    // The server is destroyed at the end of the block, leaving its port closed.
    httpd::TestServer gone([](httpd::ResponseWriter&, httpd::Request&) {});
    closed = gone.Port();
  }
  struct Case {
    std::string hls, target, answer;
  } cases[] = {
      {"http://[::1", "/live/news/index.m3u8", "502 bad gateway\n"},
      {"http://[::1", "/dvr/news/list", "502 bad gateway\n"},
      {"http://127.0.0.1:" + std::to_string(closed), "/live/news/index.m3u8", "502 502 Bad Gateway\n"},
      {"http://127.0.0.1:" + std::to_string(closed), "/dvr/news/list", "502 502 Bad Gateway\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hls + " " + c.target);
    // Each case restarts with new media addresses on a fresh app, so inserting "news" again does
    // not clash.
    Stop();
    Start(c.hls, c.hls);
    Channel("news", models::Attrs().Set("is_public", true).Set("dvr_enabled", true));
    httpd::RawResponse r = Get(c.target);
    EXPECT_EQ(std::to_string(r.Status) + " " + r.Body, c.answer);
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_P(GatewayTest, PiecesArriveAsTheyCome) {
  Channel("news", models::Attrs().Set("is_public", true));
  Result<httpd::RawConn> c = httpd::RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("GET /live/news/chunks.ts HTTP/1.1\r\nHost: tv.example\r\nConnection: close\r\n\r\n"));
  // The answer is read as it comes: the first piece is there while the
  // media server still waits to send the second.
  std::string got;
  auto start = std::chrono::steady_clock::now();
  // Reads until "one" has arrived, recording how long that took.
  while (got.find("one") == std::string::npos) {
    Result<std::string> more = c->ReadSome();
    ASSERT_TRUE(more.ok() && !more->empty()) << got;
    got += *more;
  }
  // "two" is not there yet, which shows the piece was relayed as soon as it arrived.
  EXPECT_EQ(got.find("two"), std::string::npos) << got;
  auto first = std::chrono::steady_clock::now() - start;
  while (got.find("three") == std::string::npos) {
    Result<std::string> more = c->ReadSome();
    ASSERT_TRUE(more.ok() && !more->empty()) << got;
    got += *more;
  }
  // "one" arrived at least 300 ms before the end, out of the roughly 400 ms the upstream spends
  // pausing.
  EXPECT_LT(first, std::chrono::steady_clock::now() - start - 300ms);
}

TEST_P(GatewayTest, StalledViewersHoldNoWorker) {
  Channel("news", models::Attrs().Set("is_public", true));
  // More stalled transfers than workers, decided on a worker each, then
  // relayed without one.
  std::vector<httpd::RawConn> viewers;
  // Twelve stalled viewers against four workers: each is decided on a worker, and then its
  // transfer has to leave the worker.
  for (int i = 0; i < kWorkers * 3; ++i) {
    Result<httpd::RawConn> c = httpd::RawConn::Dial(srv_->Port());
    ASSERT_TRUE(c.ok());
    ASSERT_OK(c->Send("GET /live/news/stall.ts HTTP/1.1\r\nHost: tv.example\r\nX-Forwarded-For: 198.51.100." +
                         std::to_string(i) + "\r\n\r\n"));
    // A first byte shows the relay has begun for this viewer before the next one connects.
    Result<std::string> first = c->ReadSome();  // the answer has begun
    ASSERT_TRUE(first.ok() && !first->empty());
    viewers.push_back(std::move(*c));
  }
  // With twelve transfers still open, a router page and a loopback hook are both answered.
  httpd::RawResponse up = Get("/up");
  EXPECT_EQ(up.Status, 200);
  httpd::RawResponse hook = Get("/api/internal/mediamtx/auth", "Content-Type: application/json\r\nContent-Length: 2\r\n",
                                "POST", "{}");
  // Status 0 would mean the round trip failed; any status other than 404 shows the hook was
  // reached.
  EXPECT_NE(hook.Status, 0);
  EXPECT_NE(hook.Status, 404);
  // Viewers that leave end their upstream requests.
  for (auto& v : viewers) v.Close();
  // Polls for up to 200 × 25 ms, 5 s, until every upstream stall has seen its reader leave.
  for (int i = 0; i < 200 && media_.Abandoned() < kWorkers * 3; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(media_.Abandoned(), kWorkers * 3);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GatewayTest, dbx::testdb::Dialects());

// The table covers bare and bracketed addresses with ports, IPv6-mapped IPv4, and rejects host
// names, zone ids, an unclosed bracket and a second port.
TEST(IsLoopback, Table) {
  struct Case {
    const char* peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:80", true},       {"127.255.0.9:1", true},  {"127.0.0.1", true},
      {"[::1]:5000", true},         {"::1", true},            {"[::ffff:127.0.0.1]:9", true},
      {"::ffff:127.1.2.3", true},   {"128.0.0.1:80", false},  {"10.0.0.1:80", false},
      {"[2001:db8::1]:80", false},  {"[::ffff:10.0.0.1]:1", false}, {"localhost:80", false},
      {"", false},                  {"[::1", false},          {"[::1%lo]:80", false},
      {"127.0.0.1:80:90", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopback(c.peer), c.loopback) << c.peer;
}

}  // namespace
}  // namespace vekplane::gateway
