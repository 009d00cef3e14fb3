// The hook decisions over the real channel and token modules on both
// dialects.

#include "modules/streamauth/authorize_mediamtx_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbx/testdb.h"
#include "modules/streamauth/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::streamauth {
namespace {

// Runs each hook decision against a real stack built once per database dialect, seeded in SetUp
// with channels, one rendition profile, bouquets and tokens. The test parameter is a dialect name,
// and SetUp fails the test on any stack error before seeding. Decide goes through the auth
// module's action, so path resolution, the catalogue cache and the token lookup all take part. The
// table test checks allowed or refused for each case. The second test closes the app first, to
// show which decisions never reach the database.
class HookTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The "memory" cache store is used, and a fresh stack per test keeps the second test's Close
    // from reaching the table test.
    stack_ = std::make_unique<testenv::Stack>(GetParam(), "memory");
    ASSERT_TRUE(stack_->error.empty()) << stack_->error;
    testenv::Stack& s = *stack_;
    // news is public and watermarked: the cases expect its plain path to be a protected ingest,
    // refused to remote rtsp readers, while its "_wm" output stays readable.
    const int64_t news = s.Channel("news", models::Attrs().Set("is_public", true).Set("watermark_enabled", true).Set(
                                                "watermark_path", "watermarks/news.png"));
    // priv has no public flag, so remote reads need a reaching token; the cases expect its stream
    // key to be "key-priv".
    const int64_t priv = s.Channel("priv");
    // The cases expect this channel to refuse publishing even with a key, since it is not a push
    // channel.
    s.Channel("pull", models::Attrs().Set("source_type", 2).Set("source_url", "rtsp://cam.example/a"));
    // This channel is disabled yet public, so the enabled check must refuse reads before the
    // public flag is looked at.
    s.Channel("off", models::Attrs().Set("is_enabled", false).Set("is_public", true));
    const int64_t pub = s.Channel("pub", models::Attrs().Set("is_public", true));
    // Linking hd gives priv and pub the rendition paths priv_hd and pub_hd. Publishing refuses
    // these because a profile is set, and a read is judged by the parent channel.
    const int64_t hd = s.Profile("hd", 3000);
    s.LinkProfiles(priv, {hd});
    s.LinkProfiles(pub, {hd});
    // reach's bouquet holds only priv, other's holds only news, and open has no bouquets, which
    // reaches every channel.
    s.Token("reach", {s.Bouquet("b", {priv})});
    s.Token("other", {s.Bouquet("o", {news})});
    s.Token("open", {});
  }

  // Returns the Result unchanged, so a lookup failure stays distinct from a refusal.
  Result<bool> Decide(const MediaMtxAuthData& d) { return stack_->auth->AuthorizeMediaMtxRequest.Execute(d); }

  std::unique_ptr<testenv::Stack> stack_;
};

// name is passed to SCOPED_TRACE, so a failure names its case.
struct HookCase {
  const char* name;
  MediaMtxAuthData data;
  bool allowed;
};

// Fills the password, token and query fields that Credential picks from. The cases expect an empty
// query key to fall through to the token field, and a query with a bad escape to fall back to the
// password and then the token field.
MediaMtxAuthData Publish(std::string ip, std::string path, std::string query = "", std::string password = "",
                         std::string token = "") {
  return MediaMtxAuthData{.Password = std::move(password), .Token = std::move(token), .IP = std::move(ip),
                          .Action = "publish", .Path = std::move(path), .Protocol = "rtmp", .Query = std::move(query)};
}

// No password or token field is set, so a read's credential comes only from the query, as token=
// or pass=.
MediaMtxAuthData Read(std::string ip, std::string path, std::string protocol, std::string query = "") {
  return MediaMtxAuthData{.IP = std::move(ip), .Action = "read", .Path = std::move(path),
                          .Protocol = std::move(protocol), .Query = std::move(query)};
}

// No path or protocol is set, so only the action and the address can matter.
MediaMtxAuthData Other(std::string action, std::string ip) {
  return MediaMtxAuthData{.IP = std::move(ip), .Action = std::move(action)};
}

TEST_P(HookTest, Decisions) {
  // A non-loopback address, so every case using it has to pass the channel and key checks.
  const std::string out = "203.0.113.5";
  // The cases expect only the exact loopback forms (and "localhost") to bypass checks, while other
  // 127 addresses and the IPv4-mapped form need the key. A wrong last byte and a longer key are
  // both refused.
  const HookCase cases[] = {
      {"loopback publishes anywhere", Publish("127.0.0.1", "live/unknown"), true},
      {"::1 publishes anywhere", Publish("::1", "elsewhere/x"), true},
      {"127.0.0.2 needs the key", Publish("127.0.0.2", "live/unknown"), false},
      {"127.0.0.2 with the key", Publish("127.0.0.2", "live/priv", "key=key-priv"), true},
      {"mapped loopback needs the key", Publish("::ffff:127.0.0.1", "live/priv"), false},
      {"mapped loopback with the key", Publish("::ffff:127.0.0.1", "live/priv", "key=key-priv"), true},
      {"empty key then token", Publish(out, "live/priv", "key=&token=key-priv"), true},
      {"bad escape: password", Publish(out, "live/priv", "key=nope&x=%zz", "key-priv", "nope"), true},
      {"bad escape: token field", Publish(out, "live/priv", "key=nope%z", "", "key-priv"), true},
      {"bad escape: password first", Publish(out, "live/priv", "x=%zz", "wrong", "key-priv"), false},
      {"wrong last byte", Publish(out, "live/priv", "key=key-prix"), false},
      {"other length", Publish(out, "live/priv", "key=key-priv2"), false},
      {"no key", Publish(out, "live/priv"), false},
      {"rendition refused", Publish(out, "live/priv_hd", "key=key-priv"), false},
      {"watermarked output refused", Publish(out, "live/news_wm", "key=key-news"), false},
      {"pull refused", Publish(out, "live/pull", "key=key-pull"), false},
      {"disabled refused", Publish(out, "live/off", "key=key-off"), false},
      {"other prefix refused", Publish(out, "probe/priv", "key=key-priv"), false},
      {"hls read of nothing", Read(out, "live/unknown", "hls"), true},
      {"protected ingest over rtsp", Read(out, "live/news", "rtsp"), false},
      {"watermarked output over rtsp", Read(out, "live/news_wm", "rtsp"), true},
      {"public rendition, no credential", Read(out, "live/pub_hd", "rtsp"), true},
      {"private, no credential", Read(out, "live/priv", "rtsp"), false},
      {"private, reaching token", Read(out, "live/priv_hd", "rtsp", "token=reach"), true},
      {"private, open token", Read(out, "live/priv", "srt", "pass=open"), true},
      {"private, token elsewhere", Read(out, "live/priv", "rtsp", "token=other"), false},
      {"private, unknown token", Read(out, "live/priv", "rtsp", "token=nope"), false},
      {"disabled read", Read(out, "live/off", "rtsp"), false},
      {"outside the prefix", Read(out, "other/pub", "rtsp"), false},
      {"loopback read of protected ingest", Read("127.0.0.1", "live/news", "rtsp"), true},
      {"api from outside", Other("api", out), false},
      {"api from loopback", Other("api", "127.0.0.1"), true},
      {"metrics from localhost", Other("metrics", "localhost"), true},
      {"pprof from outside", Other("pprof", out), false},
      {"playback from anywhere", Other("playback", out), true},
      {"unknown action", Other("delete", "127.0.0.1"), false},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> r = Decide(c.data);
    // An error fails the case outright rather than counting as a refusal.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.allowed);
  }
}

TEST_P(HookTest, LoopbackHlsAndPlaybackNeedNoDatabase) {
  // Once the app is closed, any database read fails, so a decision that still succeeds shows it
  // read nothing.
  ASSERT_OK(stack_->app->Close());
  const MediaMtxAuthData pass[] = {Publish("127.0.0.1", "live/priv"), Read("::1", "live/priv", "rtsp"),
                                   Read("203.0.113.5", "live/priv", "hls"), Other("playback", "203.0.113.5")};
  for (const MediaMtxAuthData& d : pass) {
    Result<bool> r = Decide(d);
    ASSERT_TRUE(r.ok()) << d.Action << " " << r.error().Message();
    EXPECT_TRUE(*r);
  }
  // Anything that must look a channel up reports the failure.
  EXPECT_FALSE(Decide(Read("203.0.113.5", "live/priv", "rtsp")).ok());
  // A remote publish with the right key must look the channel up, so it errors instead of
  // answering false.
  EXPECT_FALSE(Decide(Publish("203.0.113.5", "live/priv", "key=key-priv")).ok());
}

// One instance per dialect, each named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, HookTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::streamauth
