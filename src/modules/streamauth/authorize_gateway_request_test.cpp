// The viewer decision over the real channel and token modules, the real
// tracker and both dialects, with the clock held by the test.

#include "modules/streamauth/authorize_gateway_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache/memory.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "models/testrecords.h"
#include "modules/streamauth/testenv.h"

namespace vekplane::modules::streamauth {
namespace {

using namespace std::chrono_literals;

// The fixed clock start. The "expired" token is set to expire one second before it.
Time T0() { return Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}); }

// (dialect, cache store)
using Param = std::tuple<std::string, std::string>;

// Each case runs for every (dialect, cache store) pair. The store is "memory" or "database".
class GatewayTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<testenv::Stack>(std::get<0>(GetParam()), std::get<1>(GetParam()));
    ASSERT_TRUE(stack_->error.empty()) << stack_->error;
  }

  // The default IP and user agent give repeated calls the same session key. Tests that need
  // distinct viewers vary the IP.
  Result<GatewayDecisionData> Decide(const std::string& uri, const std::string& ip = "203.0.113.7",
                                     const std::string& ua = "player/1.0") {
    return stack_->auth->AuthorizeGatewayRequest.Execute(GatewayAuthDataFromOriginalURI(uri, ip, ua));
  }
  // The decision's status and reason; "error: ..." when it failed.
  std::string Outcome(const std::string& uri, const std::string& ip = "203.0.113.7",
                      const std::string& ua = "player/1.0") {
    Result<GatewayDecisionData> d = Decide(uri, ip, ua);
    if (!d.ok()) return "error: " + d.error().Message();
    return std::to_string(d->Status) + " " + d->Reason;
  }
  support::ViewerSessionTracker& Tracker() { return *stack_->base->tracker; }

  // time_ is declared before stack_, so the fake clock is in place before the stack is built and
  // outlives it.
  clock::ScopedFakeTime time_{T0()};
  std::unique_ptr<testenv::Stack> stack_;
};

TEST_P(GatewayTest, DecisionTable) {
  testenv::Stack& s = *stack_;
  const int64_t news = s.Channel("news", models::Attrs().Set("is_public", true).Set("watermark_enabled", true).Set(
                                              "watermark_path", "watermarks/news.png"));
  const int64_t priv = s.Channel("priv", models::Attrs().Set("dvr_enabled", true));
  const int64_t sport = s.Channel("sport", models::Attrs().Set("is_public", true));
  s.Channel("off", models::Attrs().Set("is_public", true).Set("is_enabled", false));
  s.LinkProfiles(priv, {s.Profile("hd", 3000)});
  // GoodTok reaches only news and priv, through the bouquet "both".
  const int64_t both = s.Bouquet("both", {news, priv});
  s.Token("GoodTok", {both});
  // A token with no bouquets reaches every channel: "open" gets priv and priv_hd below. A token
  // whose only bouquet is empty reaches none.
  s.Token("open", {});
  s.Token("emptyb", {s.Bouquet("empty", {})});
  s.Token("inactive", {}, models::Attrs().Set("is_active", false));
  s.Token("expired", {}, models::Attrs().Set("expires_at", T0().AddSeconds(-1)));
  s.Token("one", {}, models::Attrs().Set("max_sessions", 1));
  (void)sport;

  // A kicked viewer of a token at its limit, for the 429 row.
  ASSERT_EQ(Outcome("/live/one/news/index.m3u8", "198.51.100.1"), "200 ok");
  // The second client evicts the first. The first is then refused with 429 in the table row that
  // uses its IP.
  ASSERT_EQ(Outcome("/live/one/news/index.m3u8", "198.51.100.2"), "200 ok");

  struct Case {
    std::string uri;
    std::string outcome;
    std::optional<std::string> upstream;
    std::string ip = "203.0.113.7";
  } cases[] = {
      {"/live/news", "404 malformed", std::nullopt},
      {"/live/nope/index.m3u8", "404 unknown channel", std::nullopt},
      {"/live/off/index.m3u8", "404 unknown channel", std::nullopt},
      {"/live/news_hd/index.m3u8", "404 unknown channel", std::nullopt},
      {"/live/bad/news/index.m3u8", "403 invalid token", std::nullopt},
      {"/live/goodtok/news/index.m3u8", "403 invalid token", std::nullopt},
      {"/live/inactive/news/index.m3u8", "403 invalid token", std::nullopt},
      {"/live/expired/news/index.m3u8", "403 invalid token", std::nullopt},
      {"/live/nope/nope/index.m3u8", "404 unknown channel", std::nullopt},
      {"/live/GoodTok/sport/index.m3u8", "403 channel not in bouquet", std::nullopt},
      {"/live/sport/index.m3u8", "200 ok", "/live/sport"},
      {"/live/emptyb/news/index.m3u8", "403 channel not in bouquet", std::nullopt},
      {"/live/priv/index.m3u8", "401 token required", std::nullopt},
      {"/live/one/news/index.m3u8", "429 connection limit exceeded", std::nullopt, "198.51.100.1"},
      {"/dvr/GoodTok/news/list", "404 dvr disabled", std::nullopt},
      {"/live/GoodTok/news/index.m3u8", "200 ok", "/live/news_wm"},
      {"/live/Good%54ok/news_wm/index.m3u8", "200 ok", "/live/news_wm"},
      {"/live/open/priv_hd/seg1.ts", "200 ok", "/live/priv_hd"},
      {"/dvr/open/priv/list?start=2026-03-01T10%3A00%3A00%2B02%3A00&end=&duration=5", "200 ok",
       "/list?path=live%2Fpriv&start=2026-03-01T10%3A00%3A00%2B02%3A00"},
      {"/dvr/open/priv/get?x=1&format=mp4+hd&duration=60&start=2026-03-01T10:00:00%2B02:00", "200 ok",
       "/get?path=live%2Fpriv&start=2026-03-01T10%3A00%3A00%2B02%3A00&duration=60&format=mp4%20hd"},
      {"/dvr/open/priv/list?start=1&end=%zz", "200 ok", "/list?path=live%2Fpriv"},
      {"/dvr/open/priv_hd/anything", "200 ok", "/list?path=live%2Fpriv_hd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Result<GatewayDecisionData> d = Decide(c.uri, c.ip);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(std::to_string(d->Status) + " " + d->Reason, c.outcome);
    // Allowed must hold exactly when the status is 200, for every row.
    EXPECT_EQ(d->Allowed, d->Status == 200);
    EXPECT_EQ(d->UpstreamPath, c.upstream);
  }
  // Asked again after the table's calls, the answer is still the same.
  EXPECT_EQ(Outcome("/live/news_hd/index.m3u8"), "404 unknown channel");
  EXPECT_EQ(stack_->auth->AuthorizeGatewayRequest.Execute(std::nullopt)->Reason, "malformed");
}

// Both user agents share their first 120 characters. Bare slug and watermark slug both land on the
// session path live/news_wm, and nothing is counted under live/news.
TEST_P(GatewayTest, WatermarkedSlugAndOutputShareOneSession) {
  testenv::Stack& s = *stack_;
  s.Channel("news", models::Attrs().Set("is_public", true).Set("watermark_enabled", true).Set("watermark_path",
                                                                                             "watermarks/n.png"));
  const int64_t token = s.Token("tok", {}, models::Attrs().Set("max_sessions", 1));
  const std::string longUA(120, 'a');
  Result<GatewayDecisionData> bare = Decide("/live/tok/news/index.m3u8", "203.0.113.7", longUA + "-one");
  Result<GatewayDecisionData> wm = Decide("/live/tok/news_wm/index.m3u8", "203.0.113.7", longUA + "-two");
  ASSERT_TRUE(bare.ok() && wm.ok());
  EXPECT_EQ(bare->UpstreamPath, "/live/news_wm");
  EXPECT_EQ(wm->UpstreamPath, "/live/news_wm");
  EXPECT_EQ(Tracker().CountForToken(token), 1);
  EXPECT_EQ(Tracker().CountForPath("live/news_wm"), 1);
  EXPECT_EQ(Tracker().CountForPath("live/news"), 0);
  // Without a token the session is counted on the path only.
  ASSERT_EQ(Outcome("/live/news/index.m3u8", "198.51.100.9"), "200 ok");
  EXPECT_EQ(Tracker().CountForPath("live/news_wm"), 2);
  EXPECT_EQ(Tracker().CountForToken(token), 1);
}

// One-second steps give the three sessions distinct ages, so "oldest" is well defined.
TEST_P(GatewayTest, MaxTwoEvictsTheOldestAndTheKickedWaits) {
  testenv::Stack& s = *stack_;
  s.Channel("news", models::Attrs().Set("is_public", true));
  const int64_t token = s.Token("two", {}, models::Attrs().Set("max_sessions", 2));
  const std::string uri = "/live/two/news/index.m3u8";
  ASSERT_EQ(Outcome(uri, "10.0.0.1"), "200 ok");
  time_.Advance(1s);
  ASSERT_EQ(Outcome(uri, "10.0.0.2"), "200 ok");
  time_.Advance(1s);
  // A third client: the oldest (10.0.0.1) goes.
  ASSERT_EQ(Outcome(uri, "10.0.0.3"), "200 ok");
  EXPECT_EQ(Tracker().CountForToken(token), 2);
  const std::string first = GatewayAuthData{.IP = "10.0.0.1", .UserAgent = "player/1.0"}.SessionKey();
  EXPECT_FALSE(Tracker().HasSession(token, "live/news", first));
  // The evicted client is marked kicked. It is refused instead of re-admitted, and the count stays
  // at 2.
  EXPECT_EQ(Outcome(uri, "10.0.0.1"), "429 connection limit exceeded");
  EXPECT_EQ(Tracker().CountForToken(token), 2);

  // The third keeps watching; the second falls silent past the viewer TTL.
  time_.Advance(6s);
  ASSERT_EQ(Outcome(uri, "10.0.0.3"), "200 ok");
  EXPECT_EQ(Outcome(uri, "10.0.0.1"), "429 connection limit exceeded");
  time_.Advance(4s);
  EXPECT_EQ(Outcome(uri, "10.0.0.1"), "200 ok");
  EXPECT_FALSE(Tracker().IsKicked(token, "live/news", first));
  EXPECT_EQ(Tracker().CountForToken(token), 2);
}

// Admission runs before the DVR check. The refused request has already evicted the live session,
// yet it records none of its own, so the count falls to 0.
TEST_P(GatewayTest, RefusedDvrRequestHasAlreadyEvicted) {
  testenv::Stack& s = *stack_;
  s.Channel("news", models::Attrs().Set("is_public", true));
  const int64_t token = s.Token("one", {}, models::Attrs().Set("max_sessions", 1));
  ASSERT_EQ(Outcome("/live/one/news/index.m3u8", "10.0.0.1"), "200 ok");
  EXPECT_EQ(Outcome("/dvr/one/news/list", "10.0.0.2"), "404 dvr disabled");
  EXPECT_EQ(Tracker().CountForToken(token), 0);
  const std::string first = GatewayAuthData{.IP = "10.0.0.1", .UserAgent = "player/1.0"}.SessionKey();
  EXPECT_TRUE(Tracker().IsKicked(token, "live/news", first));
}

// 32 threads with distinct IPs race on a one-session token. Each is admitted by evicting the one
// before it, and one session is left.
TEST_P(GatewayTest, ConcurrentNewClientsLeaveOneSession) {
  testenv::Stack& s = *stack_;
  s.Channel("news", models::Attrs().Set("is_public", true));
  const int64_t token = s.Token("one", {}, models::Attrs().Set("max_sessions", 1));
  constexpr int kThreads = 32;
  std::atomic<int> allowed{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<GatewayDecisionData> d = Decide("/live/one/news/index.m3u8", "10.1.0." + std::to_string(i + 1));
      if (!d.ok()) {
        ++failed;
      } else if (d->Allowed) {
        ++allowed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Every new client wins in turn; exactly one is left watching.
  EXPECT_EQ(allowed.load(), kThreads);
  EXPECT_EQ(Tracker().CountForToken(token), 1);
  EXPECT_EQ(Tracker().CountForPath("live/news"), 1);
}

// A store that reads but drops every write, as the database store does on
// a full disk; counts the writes tried. Past 100 of them it reads as empty
// too, so that an eviction loop without its bound fails the test rather
// than spinning for ever.
class ReadOnlyStore : public cache::Store {
 public:
  // Reads go to the inner store until more than 100 writes have been tried. Add, Forget and Flush
  // do nothing.
  explicit ReadOnlyStore(cache::Store* inner) : inner_(inner) {}
  bool InProcess() const override { return inner_->InProcess(); }
  bool Add(std::string_view, const Value&, cache::Duration) override { return false; }
  void Flush() override {}
  void Forget(std::string_view) override {}
  std::optional<std::string> GetJSON(std::string_view key) override {
    return writes > 100 ? std::nullopt : inner_->GetJSON(key);
  }
  bool Has(std::string_view key) override { return writes <= 100 && inner_->Has(key); }
  Error Put(std::string_view, const Value&, cache::Duration) override {
    ++writes;
    return Error("disk full");
  }
  std::atomic<int> writes{0};

 private:
  cache::Store* inner_;
};

// A writer tracker on the memory store seeds "old-session". A second tracker reads it through the
// read-only wrapper, so the new client must evict a session it can never delete.
TEST_P(GatewayTest, StoreThatCannotWriteEndsTheEvictionAndAdmits) {
  testenv::Stack& s = *stack_;
  s.Channel("news", models::Attrs().Set("is_public", true));
  const int64_t token = s.Token("one", {}, models::Attrs().Set("max_sessions", 1));
  cache::Memory sessions;
  support::ViewerSessionTracker writer(&sessions);
  writer.Touch("live/news", token, "old-session");
  ReadOnlyStore readOnly(&sessions);
  support::ViewerSessionTracker tracker(&readOnly);
  // The module is built around the read-only tracker, not the stack's own.
  std::unique_ptr<Module> auth = New(s.app.get(), s.channels.get(), s.tokens.get(), &tracker);

  Result<GatewayDecisionData> d =
      auth->AuthorizeGatewayRequest.Execute(GatewayAuthDataFromOriginalURI("/live/one/news/index.m3u8", "10.0.0.9", "p"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Status, 200);
  // One eviction (its bucket writes and marker) and the touch; no spinning.
  EXPECT_LE(readOnly.writes.load(), 8);
  EXPECT_EQ(tracker.CountForToken(token), 1);
}

TEST_P(GatewayTest, LookupFailuresAreErrorsWithoutTheToken) {
  testenv::Stack& s = *stack_;
  s.Channel("news", models::Attrs().Set("is_public", true));
  s.Token("s3cret-token", {s.Bouquet("b", {})});
  // CountingExecutor fails any query on `failOn`'s table. It replaces the app's executor for this
  // test.
  models::testrecords::CountingExecutor counter(s.app->DB->Pool());
  dbx::Executor* saved = s.app->Q.Ex;
  s.app->Q.Ex = &counter;
  // "bouquet" is reached because this token has one, empty, bouquet.
  for (const char* table : {"channels", "access_tokens", "bouquet"}) {
    SCOPED_TRACE(table);
    counter.failOn = table;
    // Flushing the cache makes each pass query the database rather than reuse a cached answer.
    s.app->Cache->Flush();
    Result<GatewayDecisionData> d = Decide("/live/s3cret-token/news/index.m3u8");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message().find("s3cret"), std::string::npos) << d.error().Message();
  }
  s.app->Q.Ex = saved;
}

// Joins the dialect and the store name with "_" to name each instance, as in "<dialect>_memory".
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

// Combine crosses every dialect with both cache stores.
INSTANTIATE_TEST_SUITE_P(DialectsAndStores, GatewayTest,
                         ::testing::Combine(dbx::testdb::Dialects(), ::testing::Values("memory", "database")),
                         ParamName);

}  // namespace
}  // namespace vekplane::modules::streamauth
