// The two hook decisions keep their catalogue reads (the channel of a path,
// the reach of a line) and answer on the server's I/O thread when nothing
// else needs a worker. Over real HTTP on loopback, on both dialects and both
// cache stores: a write through each write use case reaches the very next
// decision, and the fast path answers or hands over as it should.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/testapp.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/response_writer.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/accesstoken/module.h"
#include "modules/bouquet/module.h"
#include "modules/channel/module.h"
#include "modules/install/module.h"
#include "modules/transcodeprofile/module.h"
#include "testing/ok.h"

namespace vekplane::http {
namespace {

using Param = std::tuple<std::string, std::string>;  // dialect, cache store

class DecisionCacheTest : public ::testing::TestWithParam<Param> {
 public:
  void SetUp() override {
    fake_.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
    testapp::Env env = {{"MEDIAMTX_API_URL", fake_.URL()},
                        {"MEDIAMTX_TIMEOUT", "3"},
                        {"STREAM_TOKEN_CACHE_TTL", "300"},
                        {"CACHE_STORE", std::get<1>(GetParam())}};
    app_ = testapp::NewMigrated(std::get<0>(GetParam()), env);
    ASSERT_NE(app_, nullptr);
    k_ = kernel::New(app_.get(), "test-installation");
    routes_ = Build(k_.get());
    httpd::ServerOptions opts;
    opts.inline_handler = InlineHandlerOf(routes_);
    server_ = std::make_unique<httpd::TestServer>(HandlerOf(routes_), opts);
  }
  void TearDown() override {
    server_.reset();
    routes_.reset();
    k_.reset();
    if (app_) (void)app_->Close();
  }

  int64_t Channel(const std::string& slug, models::Attrs a = {}) {
    a.Set("name", slug).Set("slug", slug).Set("source_type", 1).Set("stream_key", "key-" + slug)
        .Set("is_public", false);
    Result<std::optional<models::Channel>> c = models::CreateChannel(app_->Q, a);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? (*c)->ID : 0;
  }
  int64_t Bouquet(const std::string& name, std::vector<int64_t> channels) {
    modules::bouquet::CreateBouquetData d;
    d.Name = name;
    d.ChannelIDs = std::move(channels);
    Result<std::optional<models::Bouquet>> b = k_->Bouquets->CreateBouquet.Execute(d);
    EXPECT_TRUE(b.ok() && b->has_value()) << (b.ok() ? "" : b.error().Message());
    return b.ok() && b->has_value() ? (*b)->ID : 0;
  }
  int64_t Line(const std::string& text, std::vector<int64_t> bouquets) {
    modules::accesstoken::CreateAccessTokenData d;
    d.Name = "line " + text;
    d.Token = text;
    d.BouquetIDs = std::move(bouquets);
    Result<std::optional<models::AccessToken>> t = k_->AccessTokens->CreateAccessToken.Execute(d);
    EXPECT_TRUE(t.ok() && t->has_value()) << (t.ok() ? "" : t.error().Message());
    return t.ok() && t->has_value() ? (*t)->ID : 0;
  }

  // Status and X-Stream-Status (or "") of one request on a new connection.
  std::pair<int, std::string> Send(const std::string& method, const std::string& target,
                                   const std::string& headers, const std::string& body = "") {
    Result<httpd::RawConn> c = httpd::RawConn::Dial(server_->Port());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {0, ""};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_OK(c->Send(req + "Connection: close\r\n\r\n" + body));
    Result<httpd::RawResponse> r = c->ReadResponse(false);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {0, ""};
    return {r->Status, r->Header.Get("X-Stream-Status")};
  }
  static std::string ReadBody(const std::string& line, const std::string& slug) {
    return "{\"user\":\"\",\"password\":\"\",\"token\":\"\",\"ip\":\"10.1.2.3\",\"action\":\"read\",\"path\":\"live/" +
           slug + "\",\"protocol\":\"rtsp\",\"id\":null,\"query\":\"token=" + line + "\"}";
  }
  // MediaMTX's hook: an RTSP read of the channel by the line.
  int Hook(const std::string& line, const std::string& slug) {
    return Send("POST", "/api/internal/mediamtx/auth", "Content-Type: application/json\r\n", ReadBody(line, slug))
        .first;
  }
  // The front proxy's sub-request for the line's player.
  std::pair<int, std::string> Gateway(const std::string& line, const std::string& slug) {
    return Send("GET", "/api/internal/stream/auth",
                "X-Original-URI: /live/" + line + "/" + slug + "/index.m3u8\r\nX-Original-User-Agent: P/1\r\n");
  }
  bool InMemory() const { return std::get<1>(GetParam()) == "memory"; }
  // The hook tried on the fast path: its status when answered there, else
  // 0 with the untouched request (body included) in `handed`.
  int InlineHook(const std::string& line, const std::string& slug, std::optional<httpd::Request>* handed) {
    handed->reset();
    httpd::Request r = httpd::NewRequest("POST", "/api/internal/mediamtx/auth", ReadBody(line, slug));
    r.RemoteAddr = "127.0.0.1:40000";
    r.Header.Set("Content-Type", "application/json");
    httpd::ResponseRecorder w;
    if (routes_->ServeInline(w, r)) return w.Code;
    EXPECT_FALSE(w.WroteHeader);
    handed->emplace(std::move(r));
    return 0;
  }

  fakes::FakeMediaMtx fake_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<httpd::TestServer> server_;
};

TEST_P(DecisionCacheTest, AWriteReachesTheNextDecision) {
  struct Fixture {
    int64_t channel = 0, other = 0, bouquet = 0, otherBouquet = 0, line = 0, profile = 0;
    std::string slug, text, suffix;
  };
  struct Case {
    std::string name;
    int start;  // the line's bouquets: 0 the channel's, 1 the other, 2 both
    std::function<void(DecisionCacheTest&, const Fixture&)> write;
    std::string refusal;  // X-Stream-Status of the sub-request after the write; "" when allowed
    // The path asked for, from the channel's slug: "" the slug itself, "_wm"
    // its watermarked output, "_r" its profile's rendition, "new" a slug
    // nobody has yet.
    std::string leaf = "";
    std::string before = "";  // the refusal before the write (with start 1: "403")
    models::Attrs channel = {};  // more columns of the channel
  };
  auto channel = [](DecisionCacheTest& t, int64_t id) {
    Result<models::Channel> c = t.k_->Channels->FindChannelByID.Execute(id);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : models::Channel{};
  };
  auto line = [](DecisionCacheTest& t, int64_t id) {
    Result<models::AccessToken> l = t.k_->AccessTokens->FindAccessTokenByID.Execute(id);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : models::AccessToken{};
  };
  auto bouquet = [](DecisionCacheTest& t, int64_t id) {
    Result<models::Bouquet> b = t.k_->Bouquets->FindBouquetByID.Execute(id);
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : models::Bouquet{};
  };
  auto profile = [](DecisionCacheTest& t, int64_t id) {
    Result<models::TranscodeProfile> p = t.k_->TranscodeProfiles->FindTranscodeProfileByID.Execute(id);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::TranscodeProfile{};
  };
  const std::vector<Case> cases = {
      {"channel disabled by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::channel::UpdateChannelData d(models::Attrs().Set("is_enabled", false));
         ASSERT_TRUE(t.k_->Channels->UpdateChannel.Execute(channel(t, f.channel), d).ok());
       },
       "404"},
      {"channel created by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::channel::CreateChannelData d;
         d.Name = d.Slug = f.slug + "new";
         d.SourceType = 1;
         d.StreamKey = "key-" + d.Slug;
         ASSERT_TRUE(t.k_->Channels->CreateChannel.Execute(d).ok());
       },
       "403", "new", "404"},  // found now, but outside the line's bouquet
      {"channel deleted by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         ASSERT_OK(t.k_->Channels->DeleteChannel.Execute(channel(t, f.channel)));
       },
       "404"},
      {"profiles unlinked by the channel's update", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::channel::UpdateChannelData d;
         d.ProfilesSent = true;
         ASSERT_TRUE(t.k_->Channels->UpdateChannel.Execute(channel(t, f.channel), d).ok());
       },
       "404", "_r"},
      {"watermark removed by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         ASSERT_TRUE(t.k_->Channels->RemoveChannelWatermark.Execute(channel(t, f.channel)).ok());
       },
       "404", "_wm", "", models::Attrs().Set("watermark_enabled", true).Set("watermark_path", "w/1.png")},
      {"rendition renamed by the profile's update", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::transcodeprofile::UpdateTranscodeProfileData d;
         d.attrs.Set("suffix", "q" + f.suffix);
         ASSERT_TRUE(t.k_->TranscodeProfiles->UpdateTranscodeProfile.Execute(profile(t, f.profile), d).ok());
       },
       "404", "_r"},
      {"profile deleted by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         ASSERT_OK(t.k_->TranscodeProfiles->DeleteTranscodeProfile.Execute(profile(t, f.profile)));
       },
       "404", "_r"},
      {"line switched off by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::accesstoken::UpdateAccessTokenData d;
         d.attrs.Set("is_active", false);
         ASSERT_TRUE(t.k_->AccessTokens->UpdateAccessToken.Execute(line(t, f.line), d).ok());
       },
       "403"},
      {"line re-bouqueted by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::accesstoken::UpdateAccessTokenData d;
         d.BouquetIDs = {f.otherBouquet};
         d.BouquetsSet = true;
         ASSERT_TRUE(t.k_->AccessTokens->UpdateAccessToken.Execute(line(t, f.line), d).ok());
       },
       "403"},
      {"line given a new text by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         ASSERT_TRUE(t.k_->AccessTokens->RegenerateAccessToken.Execute(line(t, f.line)).ok());
       },
       "403"},
      {"line deleted by its module", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         ASSERT_OK(t.k_->AccessTokens->DeleteAccessToken.Execute(line(t, f.line)));
       },
       "403"},
      {"channel taken out of the line's bouquet", 0,
       [&](DecisionCacheTest& t, const Fixture& f) {
         modules::bouquet::UpdateBouquetData d;
         d.ChannelIDs = {f.other};
         d.ChannelsSet = true;
         ASSERT_TRUE(t.k_->Bouquets->UpdateBouquet.Execute(bouquet(t, f.bouquet), d).ok());
       },
       "403"},
      {"bouquet deleted by its module", 2,
       [&](DecisionCacheTest& t, const Fixture& f) {
         ASSERT_OK(t.k_->Bouquets->DeleteBouquet.Execute(bouquet(t, f.bouquet)));
       },
       "403"},  // the other bouquet is left, without the channel
      // Last: it empties every table.
      {"panel reset", 0,
       [&](DecisionCacheTest& t, const Fixture&) { ASSERT_OK(t.k_->Install->ResetPanel.Execute()); },
       "404"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.slug = "ch" + std::to_string(n);
    f.text = "Line" + std::to_string(n) + "abcdefghijklmnop";
    f.suffix = "r" + std::to_string(n);
    ++n;
    f.channel = Channel(f.slug, c.channel);
    f.other = Channel(f.slug + "x");
    models::Attrs p;
    p.Set("name", f.suffix).Set("suffix", f.suffix).Set("video_bitrate_kbps", 1000);
    Result<std::optional<models::TranscodeProfile>> made = models::CreateTranscodeProfile(app_->Q, p);
    ASSERT_TRUE(made.ok() && made->has_value());
    f.profile = (*made)->ID;
    ASSERT_OK(models::SyncChannelProfiles(app_->Q, f.channel, {f.profile}));
    f.bouquet = Bouquet("b " + f.slug, {f.channel});
    f.otherBouquet = Bouquet("o " + f.slug, {f.other});
    std::vector<int64_t> start;
    if (c.start != 1) start.push_back(f.bouquet);
    if (c.start != 0) start.push_back(f.otherBouquet);
    f.line = Line(f.text, start);
    const std::string leaf = c.leaf == "_r" ? f.slug + "_" + f.suffix : f.slug + c.leaf;
    const std::string before = c.start == 1 ? "403" : c.before;
    // Twice, so the second decision is answered from what the first kept.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Hook(f.text, leaf), before.empty() ? 204 : 403);
      std::pair<int, std::string> g = Gateway(f.text, leaf);
      EXPECT_EQ(g.first, before.empty() ? 204 : 403);
      EXPECT_EQ(g.second, before);
    }
    c.write(*this, f);
    EXPECT_EQ(Hook(f.text, leaf), c.refusal.empty() ? 204 : 403);
    std::pair<int, std::string> g = Gateway(f.text, leaf);
    EXPECT_EQ(g.first, c.refusal.empty() ? 204 : 403);
    EXPECT_EQ(g.second, c.refusal);
  }
}

TEST_P(DecisionCacheTest, ANewStreamKeyReachesThePublishHook) {
  const int64_t id = Channel("cam");
  auto publish = [&](const std::string& key) {
    return Send("POST", "/api/internal/mediamtx/auth", "Content-Type: application/json\r\n",
                "{\"user\":\"\",\"password\":\"\",\"token\":\"\",\"ip\":\"10.1.2.3\",\"action\":\"publish\","
                "\"path\":\"live/cam\",\"protocol\":\"rtmp\",\"id\":null,\"query\":\"key=" + key + "\"}")
        .first;
  };
  ASSERT_EQ(publish("key-cam"), 204);
  ASSERT_EQ(publish("key-cam"), 204);
  Result<models::Channel> c = k_->Channels->FindChannelByID.Execute(id);
  ASSERT_TRUE(c.ok());
  Result<std::optional<models::Channel>> fresh = k_->Channels->RegenerateStreamKey.Execute(*c);
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_EQ(publish("key-cam"), 403);
  EXPECT_EQ(publish((*fresh)->StreamKey), 204);
}

TEST_P(DecisionCacheTest, FastPathAnswersOrHandsOver) {
  Channel("news");
  const std::string text = "FastLine0123456789abcdef";
  Line(text, {});
  // The first decision reads the line and stores it in the cache; on the
  // database store the second one, with nothing written in between, keeps
  // it in the process too.
  ASSERT_EQ(Hook(text, "news"), 204);
  ASSERT_EQ(Hook(text, "news"), 204);

  // Warm: answered on the spot on every store.
  std::optional<httpd::Request> handed;
  EXPECT_EQ(InlineHook(text, "news", &handed), 204);

  // A path nobody has asked for yet needs the database: handed over with
  // its body, and the worker's answer is the decision's.
  EXPECT_EQ(InlineHook(text, "sport", &handed), 0);
  ASSERT_TRUE(handed);
  httpd::ResponseRecorder refused;
  routes_->Serve(refused, *handed);
  EXPECT_EQ(refused.Code, 403);

  // So does a line never looked up, and the worker decides it.
  EXPECT_EQ(InlineHook("UnknownLine0123456789", "news", &handed), 0);
  ASSERT_TRUE(handed);
  httpd::ResponseRecorder unknown;
  routes_->Serve(unknown, *handed);
  EXPECT_EQ(unknown.Code, 403);

  // Routes that are not marked are never tried on the I/O thread.
  httpd::Request up = httpd::NewRequest("GET", "/up");
  httpd::ResponseRecorder upw;
  EXPECT_FALSE(routes_->ServeInline(upw, up));
  EXPECT_FALSE(upw.WroteHeader);
}

TEST_P(DecisionCacheTest, AnotherConnectionsCommitReachesTheFastPath) {
  if (std::get<0>(GetParam()) != "sqlite" || InMemory()) {
    GTEST_SKIP() << "another process shares only an SQLite file and its cache table";
  }
  Channel("news");
  const std::string text = "SharedLine0123456789abcd";
  Line(text, {});
  ASSERT_EQ(Hook(text, "news"), 204);
  ASSERT_EQ(Hook(text, "news"), 204);
  std::optional<httpd::Request> handed;
  ASSERT_EQ(InlineHook(text, "news", &handed), 204);

  // Another instance on the same file switches the line off and forgets its
  // cache entry, as its line module does.
  {
    Result<std::unique_ptr<dbx::DB>> other = dbx::OpenSqlite(app_->Config.DB.Database);
    ASSERT_TRUE(other.ok());
    dbx::DB& db = **other;
    ASSERT_TRUE(db.Exec(db.Pool(), "UPDATE access_tokens SET is_active = 0 WHERE token = ?", {text}).ok());
    ASSERT_TRUE(db.Exec(db.Pool(), "DELETE FROM cache WHERE key = ?", {app_->Config.CachePrefix + "stream:token:" + text})
                    .ok());
    (void)db.Close();
  }
  // The very next decision no longer trusts what it kept.
  EXPECT_EQ(InlineHook(text, "news", &handed), 0);
  ASSERT_TRUE(handed);
  httpd::ResponseRecorder w;
  routes_->Serve(w, *handed);
  EXPECT_EQ(w.Code, 403);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DecisionCacheTest,
                         ::testing::Combine(dbx::testdb::Dialects(),
                                            ::testing::Values(std::string("memory"), std::string("database"))),
                         [](const ::testing::TestParamInfo<Param>& p) {
                           return std::get<0>(p.param) + "_" + std::get<1>(p.param);
                         });

}  // namespace
}  // namespace vekplane::http
