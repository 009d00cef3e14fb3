// The viewer endpoints and the internal hooks over real HTTP on loopback:
// the system's route table and kernel on both dialects, MediaMTX played by
// the stand-in (status for the master playlist, recordings for the VOD
// playlist). Every request is a new connection, as MediaMTX and players
// make them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/testapp.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/controllers/controllers.h"
#include "http/controllers/testapi.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/response_writer.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/access_token.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/streamauth/gateway_auth_data.h"

namespace vekplane::http::controllers {
namespace {

using testapi::Answer;
using testapi::Indented;

const std::string kLine = "LineAbcdefgh0123456789";
const std::string kExpired = "ExpiredLine0123456789";
const std::string kPlayerUA = "Player/1.0";

// Two channels and two lines (one expired) beside the fixture's own.
class ControllersTest : public testapi::ApiTest {
 protected:
  // Runs after the base fixture so that app_ and k_ exist; a fatal failure there returns early,
  // because every helper below writes through app_->Q and would only add noise.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // The three channels cover the viewer decisions: news is private with DVR, so it needs a line;
    // sport is public without DVR; off is public but disabled, so it is refused as an unknown
    // channel and left out of every list.
    news_ = Channel("news", "News", models::Attrs().Set("is_public", false).Set("dvr_enabled", true));
    sport_ = Channel("sport", "Sport", models::Attrs().Set("is_public", true));
    Channel("off", "Off", models::Attrs().Set("is_public", true).Set("is_enabled", false));
    // One session on this line lets the eviction cases show a second player replacing the first.
    line_ = Line(kLine, models::Attrs().Set("max_sessions", 1));
    // An expires_at in the past makes this line exist but be refused wherever a token is resolved,
    // which tells a refused token apart from an unknown one.
    Line(kExpired, models::Attrs().Set("expires_at", std::string("2001-01-01 00:00:00")));
  }
  // Fills the fields every channel needs; the stream key is "key-" plus the slug, which the
  // publish hook compares with the key in its query. A failed create is recorded as a non-fatal
  // failure and gives id 0, so the test goes on and fails at its own checks.
  int64_t Channel(const std::string& slug, const std::string& name, models::Attrs a) {
    a.Set("name", name).Set("slug", slug).Set("source_type", 1).Set("stream_key", "key-" + slug);
    Result<std::optional<models::Channel>> c = models::CreateChannel(app_->Q, a);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? (*c)->ID : 0;
  }
  int64_t Line(const std::string& text, models::Attrs a) {
    // The token attribute is the given text itself, so tests can put the same text into URLs and
    // query strings.
    a.Set("name", "line " + text).Set("token", text);
    Result<std::optional<models::AccessToken>> t = models::CreateAccessToken(app_->Q, a);
    EXPECT_TRUE(t.ok() && t->has_value());
    return t.ok() && t->has_value() ? (*t)->ID : 0;
  }

  Answer Hook(const std::string& json) {
    // Every hook call is a JSON POST to the route MediaMTX is configured to call.
    return Send("POST", "/api/internal/mediamtx/auth", "Content-Type: application/json\r\n", json);
  }
  Answer SubRequest(const std::string& uri, const std::string& ua = kPlayerUA, const std::string& extra = "",
                    const std::string& method = "GET") {
    // The original URI and user agent travel in X-Original-* headers, as a front proxy forwards
    // them, not in the request line; extra adds headers such as X-Real-IP, and method lets HEAD be
    // decided like GET.
    return Send(method, "/api/internal/stream/auth",
                "X-Original-URI: " + uri + "\r\nX-Original-User-Agent: " + ua + "\r\n" + extra);
  }
  static std::string Key(const std::string& ip, const std::string& ua = kPlayerUA) {
    // Builds the session key the way the gateway does, from client address and user agent, so a
    // test can ask the tracker whether one particular viewer holds a session.
    modules::streamauth::GatewayAuthData d;
    d.IP = ip;
    d.UserAgent = ua;
    return d.SessionKey();
  }

  // Ids of the created rows, 0 when a create failed.
  int64_t news_ = 0, sport_ = 0, line_ = 0;
};

// A hook call as MediaMTX posts it: every field present, "id" a UUID or null.
std::string HookBody(const std::string& action, const std::string& ip, const std::string& path,
                     const std::string& protocol, const std::string& query, bool null_id = false) {
  // Fields are joined without escaping, so callers pass plain values; null_id selects "id": null,
  // and the query is carried verbatim so a key= or token= credential sits in it.
  return "{\"user\":\"\",\"password\":\"\",\"token\":\"\",\"ip\":\"" + ip + "\",\"action\":\"" + action +
         "\",\"path\":\"" + path + "\",\"protocol\":\"" + protocol + "\",\"id\":" +
         (null_id ? std::string("null") : std::string("\"7a4c0f62-31be-4d59-9f0e-2b8c1d6e5a90\"")) +
         ",\"query\":\"" + query + "\"}";
}

TEST_P(ControllersTest, MediaMtxHook) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // Every refusal has this one body, whatever the reason, unlike the front proxy answers below,
  // which name the reason.
  const std::string forbidden = "{\"message\":\"Forbidden\"}";
  // Publish is checked against the channel's stream key, reads against a line taken from the query
  // or the password field, and the api action only against the caller's address: allowed from
  // loopback, refused otherwise.
  const std::vector<Case> cases = {
      {"publish, right key", HookBody("publish", "10.1.2.3", "live/news", "rtmp", "key=key-news"), 204, ""},
      {"publish, wrong key", HookBody("publish", "10.1.2.3", "live/news", "rtmp", "key=key-newx"), 403, forbidden},
      {"rtsp read by the line", HookBody("read", "10.1.2.3", "live/news", "rtsp", "token=" + kLine, true), 204, ""},
      {"rtsp read, expired line", HookBody("read", "10.1.2.3", "live/news", "rtsp", "token=" + kExpired, true), 403,
       forbidden},
      {"api from outside", HookBody("api", "10.1.2.3", "", "", "", true), 403, forbidden},
      {"api from loopback", HookBody("api", "127.0.0.1", "", "", "", true), 204, ""},
      {"the credential in the password field",
       "{\"user\":\"viewer\",\"password\":\"" + kLine +
           "\",\"ip\":\"10.1.2.3\",\"action\":\"read\",\"path\":\"live/news\",\"protocol\":\"rtsp\",\"id\":null}",
       204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Hook(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // Only refusals carry a body, so the content type is checked only for them.
    if (c.status == 403) {
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    }
  }

  // No action, or one outside the six: 422, which MediaMTX takes as a refusal.
  for (const std::string& body : {std::string("{\"ip\":\"10.1.2.3\",\"path\":\"live/news\",\"id\":null}"),
                                  HookBody("delete", "10.1.2.3", "live/news", "rtmp", "")}) {
    SCOPED_TRACE(body);
    Answer a = Hook(body);
    // The action field is missing in the first body and "delete" in the second; both fail
    // validation on that field.
    EXPECT_EQ(a.status, 422);
    EXPECT_NE(a.body.find("\"errors\":{\"action\":["), std::string::npos) << a.body;
  }
  // A field over its bound is refused before any decision.
  Answer longIP = Hook(HookBody("publish", std::string(65, '1'), "live/news", "rtmp", "key=key-news"));
  EXPECT_EQ(longIP.status, 422);
  EXPECT_NE(longIP.body.find("\"ip\""), std::string::npos);
}

// The proxy gets only 401 or 403 as a refusal, so X-Stream-Status carries the status meant for the
// player (404, 401, 403 or 429), while an allowed request is 204 with X-Stream-Path naming where
// the proxy sends it.
TEST_P(ControllersTest, FrontProxySubRequest) {
  const std::string token = "/live/" + kLine;
  struct Case {
    std::string name, uri;
    int status;
    std::string streamStatus, streamPath, body;
  };
  // The recordings case shows the path rewrite: the token and slug become path=live%2Fnews, start
  // is percent-encoded, duration and format are kept, and the unknown x=1 is dropped.
  const std::vector<Case> cases = {
      {"unknown channel", "/live/nosuch/index.m3u8", 403, "404", "", "{\"message\":\"unknown channel\"}"},
      {"disabled channel", "/live/off/index.m3u8", 403, "404", "", "{\"message\":\"unknown channel\"}"},
      {"malformed", "/live/News/index.m3u8", 403, "404", "", "{\"message\":\"malformed\"}"},
      {"private without a token", "/live/news/index.m3u8", 401, "401", "", "{\"message\":\"token required\"}"},
      {"expired line", "/live/" + kExpired + "/news/index.m3u8", 403, "403", "", "{\"message\":\"invalid token\"}"},
      {"public without a token", "/live/sport/index.m3u8", 204, "", "/live/sport", ""},
      {"line on a live file", token + "/news/main_stream.m3u8", 204, "", "/live/news", ""},
      {"recordings get", "/dvr/" + kLine + "/news/get?start=2026-03-01T10:00:00Z&duration=60&format=mp4&x=1", 204, "",
       "/get?path=live%2Fnews&start=2026-03-01T10%3A00%3A00Z&duration=60&format=mp4", ""},
      {"recordings of a channel without dvr", "/dvr/sport/list", 403, "404", "", "{\"message\":\"dvr disabled\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = SubRequest(c.uri);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("X-Stream-Status"), c.streamStatus);
    EXPECT_EQ(a.header.Get("X-Stream-Path"), c.streamPath);
    EXPECT_EQ(a.body, c.body);
    // An allowed answer is a bare 204 with no body, so its content type is not checked.
    if (c.status != 204) {
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    }

    // HEAD is decided the same way and answers without a body.
    Answer h = SubRequest(c.uri, kPlayerUA, "", "HEAD");
    // HEAD must match GET in status and both stream headers, since the proxy may send either.
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.header.Get("X-Stream-Status"), c.streamStatus);
    EXPECT_EQ(h.header.Get("X-Stream-Path"), c.streamPath);
    EXPECT_EQ(h.body, "");
  }

  // The line holds one session: a second player evicts the first, whose
  // next request is refused while the second keeps watching.
  const std::string uri = token + "/news/index.m3u8";
  // The loop above left kPlayerUA's session on live/news from the "line on a live file" case, so
  // this second agent takes the line's one slot and evicts it.
  EXPECT_EQ(SubRequest(uri, "Second/2.0").status, 204);
  Answer over = SubRequest(uri);
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(over.header.Get("X-Stream-Status"), "429");
  EXPECT_EQ(over.body, "{\"message\":\"connection limit exceeded\"}");
  // The evicting player keeps its slot; the refusal above did not give the slot back to the first.
  EXPECT_EQ(SubRequest(uri, "Second/2.0").status, 204);
}

TEST_P(ControllersTest, SubRequestClientAddress) {
  // From loopback, the proxy's X-Real-IP names the viewer.
  ASSERT_EQ(SubRequest("/live/" + kLine + "/news/index.m3u8", kPlayerUA, "X-Real-IP: 198.51.100.7\r\n").status,
            204);
  // The session is keyed on the address named by X-Real-IP and user agent, and none exists under
  // the loopback peer's own address.
  EXPECT_TRUE(k_->Tracker->HasSession(line_, "live/news", Key("198.51.100.7")));
  EXPECT_FALSE(k_->Tracker->HasSession(line_, "live/news", Key("127.0.0.1")));

  // From a peer outside loopback and TRUSTED_PROXIES the header is ignored:
  // the session is keyed on the peer itself.
  httpd::Request r = httpd::NewRequest("GET", "/api/internal/stream/auth");
  // A peer outside loopback; the port after the colon is not part of the resulting address.
  r.RemoteAddr = "203.0.113.9:40000";
  r.Host = "127.0.0.1";
  r.Header.Add("X-Real-IP", "198.51.100.8");
  r.Header.Add("X-Original-URI", "/live/" + kLine + "/news/index.m3u8");
  r.Header.Add("X-Original-User-Agent", kPlayerUA);
  // The header is not trusted from this peer, so the peer's own address is used.
  EXPECT_EQ(subRequestClientIP(r), "203.0.113.9");
  httpd::ResponseRecorder w;
  // Serving the recorder directly lets the test choose RemoteAddr, which a request over the
  // loopback server cannot.
  routes_->Serve(w, r);
  EXPECT_EQ(w.Code, 204);
  EXPECT_TRUE(k_->Tracker->HasSession(line_, "live/news", Key("203.0.113.9")));
  // No session exists under the address the untrusted header claimed.
  EXPECT_FALSE(k_->Tracker->HasSession(line_, "live/news", Key("198.51.100.8")));

  // An empty header from a trusted peer falls back to the client address.
  httpd::Request local = httpd::NewRequest("GET", "/api/internal/stream/auth");
  local.RemoteAddr = "127.0.0.1:40000";
  local.Header.Add("X-Real-IP", "");
  // Loopback is trusted, but an empty X-Real-IP is treated as absent.
  EXPECT_EQ(subRequestClientIP(local), "127.0.0.1");
}

TEST_P(ControllersTest, Watermark) {
  // No channel has this id, so the lookup fails before any file is read.
  Answer none = Send("GET", "/api/internal/watermark/999999");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, Indented("Channel not found"));
  // The news channel exists but has no stored watermark path.
  Answer noImage = Send("GET", "/api/internal/watermark/" + std::to_string(news_));
  EXPECT_EQ(noImage.status, 404);
  EXPECT_EQ(noImage.body, Indented("Watermark not found"));

  // A stored image is served while the watermark is switched off.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";
  // The stored path is relative and resolved under WatermarkDiskRoot, where the test writes the
  // file itself.
  const std::string relative = "watermarks/" + std::to_string(news_) + ".png";
  const std::string root = k_->Channels->WatermarkDiskRoot();
  std::filesystem::create_directories(root + "/watermarks");
  std::ofstream(root + "/" + relative, std::ios::binary) << png;
  // Written by SQL so the upload path is not involved; watermark_enabled false shows the file is
  // served regardless of the switch.
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET watermark_path = ?, watermark_enabled = ? WHERE id = ?",
                           {relative, false, news_})
                  .ok());
  // The ?v query does not change the answer; the same bytes come back.
  Answer a = Send("GET", "/api/internal/watermark/" + std::to_string(news_) + "?v=17");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, png);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");

  // A directory in the file's place is no image.
  std::filesystem::remove(root + "/" + relative);
  // A directory at the stored path fails as a missing image, not as a server error.
  std::filesystem::create_directories(root + "/" + relative);
  EXPECT_EQ(Send("GET", "/api/internal/watermark/" + std::to_string(news_)).status, 404);
}

TEST_P(ControllersTest, M3UPlaylist) {
  const std::string publicList =
      "#EXTM3U url-tvg=\"https://tv.example/xmltv.xml\" x-tvg-url=\"https://tv.example/xmltv.xml\"\n"
      "#EXTINF:-1 tvg-id=\"sport\" tvg-name=\"Sport\",Sport\n"
      "https://tv.example/live/sport/index.m3u8\n";
  // The public list holds sport only: news is private and off is disabled.
  Answer pub = Send("GET", "/playlist.m3u");
  ASSERT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, publicList);
  EXPECT_EQ(pub.header.Get("Content-Type"), "audio/x-mpegurl; charset=utf-8");
  EXPECT_EQ(pub.header.Get("Content-Disposition"), "inline; filename=\"playlist.m3u\"");
  EXPECT_EQ(pub.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(pub.header.Get("X-RateLimit-Limit"), "60");
  // The limit is 60 and this first request leaves 59, so each test starts from a fresh count.
  EXPECT_EQ(pub.header.Get("X-RateLimit-Remaining"), "59");

  // The line reaches both enabled channels; its URLs carry its segment.
  Answer route = Send("GET", "/playlist/" + kLine + ".m3u");
  ASSERT_EQ(route.status, 200);
  // A line's live URLs put its token segment before the channel slug, and its guide header points
  // at the line's own XMLTV.
  EXPECT_NE(route.body.find("https://tv.example/live/" + kLine + "/news/index.m3u8\n"), std::string::npos);
  EXPECT_NE(route.body.find("https://tv.example/xmltv/" + kLine + ".xml"), std::string::npos);
  EXPECT_EQ(route.body.find("/off/"), std::string::npos);
  // The token from the query gives exactly the list from the route segment.
  EXPECT_EQ(Send("GET", "/playlist.m3u?token=" + kLine).body, route.body);
  // The route's token wins over the query's.
  EXPECT_EQ(Send("GET", "/playlist/" + kLine + ".m3u?token=" + kExpired).body, route.body);

  struct Refusal {
    std::string target, accept;
    int status;
    std::string body;
  };
  // Expired and unknown tokens, by route or by query, get one 403 and one message, so a caller
  // cannot tell them apart.
  const std::vector<Refusal> refusals = {
      {"/playlist/" + kExpired + ".m3u", "application/json", 403, Indented("Invalid or expired token")},
      {"/playlist.m3u?token=" + kExpired, "application/json", 403, Indented("Invalid or expired token")},
      {"/playlist.m3u?token=NoSuchLine", "application/json", 403, Indented("Invalid or expired token")},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.target);
    // Asking for JSON selects the JSON error body; without it, the same refusal is an HTML page,
    // as checked next.
    Answer a = Send("GET", r.target, "Accept: " + r.accept + "\r\n");
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
  }
  // A player (no JSON asked) gets the error page.
  Answer page = Send("GET", "/playlist/" + kExpired + ".m3u");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(page.body.find("<p>Invalid or expired token</p>"), std::string::npos);

  // 65 characters are a validation error, not a refused token.
  Answer tooLong = Send("GET", "/playlist.m3u?token=" + std::string(65, 'a'), "Accept: application/json\r\n");
  // 65 characters fail validation on the token field before any lookup.
  EXPECT_EQ(tooLong.status, 422);
  EXPECT_NE(tooLong.body.find("\"errors\":{\"token\":["), std::string::npos) << tooLong.body;
  // 64 characters pass validation and are then refused as an unknown token, so the bound is 64
  // inclusive.
  EXPECT_EQ(Send("GET", "/playlist.m3u?token=" + std::string(64, 'a'), "Accept: application/json\r\n").status, 403);
}

TEST_P(ControllersTest, PlaylistThrottle) {
  // The other endpoints' counts are their own (the path is in the key).
  for (int i = 1; i <= 60; ++i) {
    Answer a = Send("GET", "/playlist.m3u");
    ASSERT_EQ(a.status, 200) << i;
  }
  // The 61st request on this path is refused, with no remaining attempts and a Retry-After.
  Answer over = Send("GET", "/playlist.m3u", "Accept: application/json\r\n");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, Indented("Too Many Attempts."));
  EXPECT_EQ(over.header.Get("X-RateLimit-Remaining"), "0");
  EXPECT_FALSE(over.header.Get("Retry-After").empty());
  // The route form is a different path, so its count is untouched by the 60 requests above.
  EXPECT_EQ(Send("GET", "/playlist/" + kLine + ".m3u").status, 200);

  Answer guide = Send("GET", "/xmltv.xml");
  // The XMLTV guide has its own, lower limit of 30.
  EXPECT_EQ(guide.header.Get("X-RateLimit-Limit"), "30");
  EXPECT_EQ(guide.header.Get("X-RateLimit-Remaining"), "29");
  Answer vod = Send("GET", "/vod/sport.m3u");
  EXPECT_EQ(vod.header.Get("X-RateLimit-Limit"), "60");
  // The master playlist and the slate are not throttled.
  EXPECT_FALSE(Send("GET", "/live/sport/master.m3u8").header.Has("X-RateLimit-Limit"));
}

TEST_P(ControllersTest, MasterPlaylist) {
  // The channel created here has only its source variant, listed with bandwidth 6000000 and a path
  // relative to the master playlist.
  const std::string sourceOnly =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=6000000,NAME=\"Source\"\n../news/main_stream.m3u8\n";
  const std::string ua = "User-Agent: " + kPlayerUA + "\r\n";
  Answer a = Send("GET", "/live/" + kLine + "/news/master.m3u8", ua);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, sourceOnly);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  // Players on other origins may load the master playlist, so it answers with a wildcard CORS
  // header.
  EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  // The decision recorded the viewer's session.
  EXPECT_TRUE(k_->Tracker->HasSession(line_, "live/news", Key("127.0.0.1")));

  // A public channel needs no token segment and lists its own source path.
  Answer pub = Send("GET", "/live/sport/master.m3u8", ua);
  EXPECT_EQ(pub.status, 200);
  EXPECT_NE(pub.body.find("../sport/main_stream.m3u8"), std::string::npos);

  struct Refusal {
    std::string target, agent;
    int status;
    std::string message;
  };
  // Here the viewer decision's status is the answer itself (401, 403, 404), not wrapped in a 403
  // with X-Stream-Status as for the proxy.
  const std::vector<Refusal> refusals = {
      {"/live/news/master.m3u8", kPlayerUA, 401, "token required"},
      {"/live/" + kExpired + "/news/master.m3u8", kPlayerUA, 403, "invalid token"},
      {"/live/nosuch/master.m3u8", kPlayerUA, 404, "unknown channel"},
      {"/live/off/master.m3u8", kPlayerUA, 404, "unknown channel"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.target);
    Answer x = Send("GET", r.target, "Accept: application/json\r\nUser-Agent: " + r.agent + "\r\n");
    EXPECT_EQ(x.status, r.status);
    EXPECT_EQ(x.body, Indented(r.message));
  }

  // Over the line's one session: a second player evicts the first, whose
  // next request is refused 429 (no slate here).
  EXPECT_EQ(Send("GET", "/live/" + kLine + "/news/master.m3u8", "User-Agent: Other/1\r\n").status, 200);
  Answer over = Send("GET", "/live/" + kLine + "/news/master.m3u8", "Accept: application/json\r\n" + ua);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, Indented("connection limit exceeded"));
}

TEST_P(ControllersTest, VodPlaylist) {
  // One segment, with a start carrying a +02:00 offset and a duration of 59.2 seconds.
  fake_.SetRecordings("live/news", {Map{{"start", Value("2026-03-01T10:00:00+02:00")},
                                        {"duration", Value(59.2)},
                                        {"url", Value("u1")}}});
  Answer a = Send("GET", "/vod/" + kLine + "/news.m3u", "User-Agent: " + kPlayerUA + "\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  // 59.2 seconds becomes 60 in both EXTINF and the URL, so the duration is rounded up, not to the
  // nearest second; the title keeps the start's hour as written, not shifted by its offset, and
  // the URL percent-encodes the colons and the plus sign.
  EXPECT_EQ(a.body,
            "#EXTM3U\n"
            "#EXTINF:60 tvg-name=\"News \xE2\x80\x94 2026-03-01 10:00\" group-title=\"VOD\",News \xE2\x80\x94 "
            "2026-03-01 10:00\n"
            "https://tv.example/dvr/" +
                kLine + "/news/get?start=2026-03-01T10%3A00%3A00%2B02%3A00&duration=60&format=mp4\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "audio/x-mpegurl; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "inline; filename=\"news-vod.m3u\"");
  // Unlike the master playlist and the slate, the recordings list has no CORS header.
  EXPECT_FALSE(a.header.Has("Access-Control-Allow-Origin"));

  const std::string json = "Accept: application/json\r\n";
  // Without a token segment: the public channel has DVR off.
  Answer off = Send("GET", "/vod/sport.m3u", json);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, Indented("dvr disabled"));
  EXPECT_EQ(Send("GET", "/vod/news.m3u", json).body, Indented("token required"));
  EXPECT_EQ(Send("GET", "/vod/" + kExpired + "/news.m3u", json).body, Indented("invalid token"));

  // The playback server failing is the endpoint's own 502.
  fake_.Fail("/list", 500);
  Answer down = Send("GET", "/vod/" + kLine + "/news.m3u", json + "User-Agent: " + kPlayerUA + "\r\n");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, Indented("Recordings are not available right now"));
}

TEST_P(ControllersTest, Slate) {
  // One ten-second clip, then the end of the list, so a player loops on the slate until it
  // reloads.
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:10.000,\nslate.ts\n#EXT-X-ENDLIST\n";
  // Any name ending ".m3u8", even the bare extension, gets the same playlist.
  for (const std::string file : {"index.m3u8", "main_stream.m3u8", ".m3u8"}) {
    SCOPED_TRACE(file);
    Answer a = Send("GET", "/slate/limit-exceeded/" + file);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, playlist);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  }
  // The clip's bytes come from the application's slate store; an empty clip would make the byte
  // checks below pass vacuously, hence the assertion.
  const std::string_view clip = app_->Slates.Data("slates/limit-exceeded/slate.ts");
  ASSERT_FALSE(clip.empty());
  // Any ".ts" name serves the one clip, so segment names a player asks for all resolve to it.
  for (const std::string file : {"slate.ts", "segment_123.ts"}) {
    SCOPED_TRACE(file);
    Answer a = Send("GET", "/slate/limit-exceeded/" + file);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), clip.size());
    EXPECT_TRUE(a.body == clip);
    EXPECT_EQ(a.header.Get("Content-Type"), "video/mp2t");
    // Content-Length must appear exactly once and match the clip's size.
    EXPECT_EQ(a.header.Values("Content-Length"), std::vector<std::string>{std::to_string(clip.size())});
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  }
  struct Refusal {
    std::string target, message;
  };
  // A known slate with an unsupported file type and an unknown slate with a valid file name give
  // different messages.
  for (const Refusal& r : std::vector<Refusal>{{"/slate/limit-exceeded/clip.mp4", "Unknown slate file"},
                                               {"/slate/other/index.m3u8", "Unknown slate"},
                                               {"/slate/other/slate.ts", "Unknown slate"}}) {
    SCOPED_TRACE(r.target);
    Answer a = Send("GET", r.target, "Accept: application/json\r\n");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, Indented(r.message));
    EXPECT_FALSE(a.header.Has("Access-Control-Allow-Origin"));
    // Refusals carry neither the CORS header nor no-store, which only successful slate answers
    // add.
    EXPECT_NE(a.header.Get("Cache-Control"), "no-store");
  }
}

TEST_P(ControllersTest, Xmltv) {
  Answer pub = Send("GET", "/xmltv.xml");
  ASSERT_EQ(pub.status, 200);
  EXPECT_EQ(pub.header.Get("Content-Type"), "application/xml; charset=utf-8");
  // The guide may be cached for five minutes, unlike the no-store playlists.
  EXPECT_EQ(pub.header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_NE(pub.body.find("<channel id=\"sport\">"), std::string::npos) << pub.body;
  EXPECT_EQ(pub.body.find("<channel id=\"news\">"), std::string::npos);

  // The line reaches the private news channel, which the public guide leaves out.
  Answer line = Send("GET", "/xmltv/" + kLine + ".xml");
  ASSERT_EQ(line.status, 200);
  EXPECT_NE(line.body.find("<channel id=\"news\">"), std::string::npos);
  // Only the route's segment names a token: the query is not read.
  EXPECT_EQ(Send("GET", "/xmltv.xml?token=" + kLine).body, pub.body);

  Answer expired = Send("GET", "/xmltv/" + kExpired + ".xml", "Accept: application/json\r\n");
  // The expired line is refused with the same message the M3U endpoint uses.
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, Indented("Invalid or expired token"));
}

// Each test runs once per database dialect from testdb::Dialects, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, ControllersTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
