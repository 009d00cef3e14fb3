// Lines over a migrated App of each dialect and each cache store, with the
// real event module delivering to a webhook receiver on loopback: the
// writes and their events, the cached lookup under a settable clock, and
// the lookup's cache against concurrent writes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/testapp.h"
#include "cache/store.h"
#include "clock/clock.h"
#include "httpx/errors.h"
#include "models/testrecords.h"
#include "modules/accesstoken/module.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "modules/integration/testreceiver.h"
#include "testing/ok.h"

namespace vekplane::modules::accesstoken {
namespace {

using Param = std::tuple<std::string, std::string>;  // dialect, cache store

// Fixed start of the fake clock; the expiries in these tests are written relative to this noon.
Time T0() { return Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}); }

// Builds, from name-value pairs, the validated admin input that the module's data constructors
// read.
httpx::Validated Input(std::initializer_list<std::pair<const char*, Value>> values) {
  httpx::Validated v;
  for (const auto& [k, val] : values) v.Set(k, val);
  return v;
}

class AccessTokenTest : public ::testing::TestWithParam<Param> {
 protected:
  // Token cache lifetime in seconds, passed through the environment; the zero-TTL fixture
  // overrides it.
  virtual std::string CacheTTL() { return "5"; }

  // The order matters: the app is migrated first, the integration and event modules are built over
  // it, and the module under test gets the event module, so its writes publish events. The
  // endpoint subscribes to "line.*", so each line event reaches the loopback receiver.
  void SetUp() override {
    testapp::Env env;
    env["CACHE_STORE"] = std::get<1>(GetParam());
    env["STREAM_TOKEN_CACHE_TTL"] = CacheTTL();
    app_ = testapp::NewMigrated(testapp::Config(std::get<0>(GetParam()), env));
    ASSERT_TRUE(app_);
    integration_ = integration::New(app_.get());
    events_ = event::New(app_.get(), integration_.get());
    m_ = New(app_.get(), events_.get());
    auto e = integration_->CreateWebhookEndpoint.Execute(
        {"hook", receiver_.URL("/ok/lines"), {"line.*"}, std::nullopt});
    ASSERT_TRUE(e.ok() && e->has_value());
  }
  void TearDown() override {
    // The modules are released before the app closes, in reverse order of construction, since each
    // was built over the ones before it.
    m_.reset();
    events_.reset();
    integration_.reset();
    if (app_) (void)app_->Close();
  }

  // On failure the EXPECT records it and a default AccessToken comes back, so the test runs on and
  // the later checks fail visibly.
  models::AccessToken Create(httpx::Validated v) {
    auto t = m_->CreateAccessToken.Execute(CreateAccessTokenDataFromAdmin(v));
    EXPECT_TRUE(t.ok() && t->has_value()) << (t.ok() ? "none" : t.error().Message());
    return t.ok() && t->has_value() ? **t : models::AccessToken{};
  }
  models::AccessToken Update(const models::AccessToken& t, httpx::Validated v) {
    auto r = m_->UpdateAccessToken.Execute(t, UpdateAccessTokenDataFromArray(v));
    EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error().Message());
    return r.ok() && r->has_value() ? **r : models::AccessToken{};
  }
  // True only for a successful lookup that returns a row; a database error also records a failure.
  bool Usable(const std::string& text) {
    auto t = m_->FindUsableAccessToken.Execute(text);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() && t->has_value();
  }
  int64_t NewBouquet(const std::string& name) {
    models::Attrs a;
    a.Set("name", name);
    return app_->Q.Insert("bouquets", a).value_or(0);
  }
  // A failed count gives -1, which never equals an expected number.
  int64_t Count(const std::string& sql) { return app_->Q.Count(sql).value_or(-1); }
  // The "data" of every delivery, as JSON text, in order.
  std::vector<std::string> Data() {
    std::vector<std::string> out;
    for (const testreceiver::Delivery& d : receiver_.Seen()) {
      const size_t at = d.body.find(",\"data\":");
      // Takes the body after ",\"data\":" (8 characters) and drops its final character, leaving
      // the data object; a body without that key is kept whole.
      out.push_back(at == std::string::npos ? d.body : d.body.substr(at + 8, d.body.size() - at - 9));
    }
    return out;
  }

  // Declared first, so the fake clock is installed before the app exists and is removed only after
  // the app is gone, because members are destroyed in reverse order.
  clock::ScopedFakeTime time_{T0()};
  testreceiver::Receiver receiver_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<integration::Module> integration_;
  std::unique_ptr<event::Module> events_;
  std::unique_ptr<Module> m_;
};

// The seven writes below must produce seven events in this order, each with an exact message and
// changes list, and neither token text may appear in any delivery.
TEST_P(AccessTokenTest, WritesRecordExactEventsWithoutTheTokenText) {
  const int64_t sports = NewBouquet("sports");
  models::AccessToken t = Create(Input({{"name", Value("Hotel 12")},
                                        {"token", Value("secret-text-1")},
                                        {"expires_at", Value("2026-04-01 08:30:00")},
                                        {"bouquet_ids", Value(List{Value(sports)})}}));
  EXPECT_TRUE(t.IsActive);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 1);
  models::AccessToken open = Create(Input({{"name", Value("Open")}}));
  // A line created without a token gets a generated 32-character text.
  EXPECT_EQ(open.Token.size(), 32u);

  t = Update(t, Input({{"is_active", Value(false)}, {"name", Value("Hotel 14")}}));
  EXPECT_EQ(t.Name, "Hotel 14");
  t = Update(t, Input({{"bouquet_ids", Value(List{})}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 0);
  // Empty strings clear the expiry and the session limit to absent.
  t = Update(t, Input({{"max_sessions", Value("")}, {"expires_at", Value("")}}));
  EXPECT_FALSE(t.ExpiresAt || t.MaxSessions);
  auto regenerated = m_->RegenerateAccessToken.Execute(t);
  ASSERT_TRUE(regenerated.ok() && regenerated->has_value());
  ASSERT_OK(m_->DeleteAccessToken.Execute(**regenerated));

  const std::string id = std::to_string(t.ID);
  // Each update event is expected to carry the line's name from before the write, and an update
  // that touches only bouquet links lists no changes.
  const std::vector<std::string> want = {
      R"({"level":"INFO","message":"Line Hotel 12 created","channel":null,"line":{"id":)" + id +
          R"(,"name":"Hotel 12","expires_at":"2026-04-01T08:30:00+00:00"}})",
      R"({"level":"INFO","message":"Line Open created","channel":null,"line":{"id":)" +
          std::to_string(open.ID) + R"(,"name":"Open","expires_at":null}})",
      R"({"level":"INFO","message":"Line Hotel 12 updated","channel":null,"line":{"id":)" + id +
          R"(,"name":"Hotel 12","changes":["name","is_active","updated_at"]}})",
      R"({"level":"INFO","message":"Line Hotel 14 updated","channel":null,"line":{"id":)" + id +
          R"(,"name":"Hotel 14","changes":[]}})",
      R"({"level":"INFO","message":"Line Hotel 14 updated","channel":null,"line":{"id":)" + id +
          R"(,"name":"Hotel 14","changes":["expires_at","max_sessions","updated_at"]}})",
      R"({"level":"INFO","message":"Line Hotel 14 got a new token","channel":null,"line":{"id":)" +
          id + R"(,"name":"Hotel 14"}})",
      R"({"level":"INFO","message":"Line Hotel 14 deleted","channel":null,"line":{"id":)" + id +
          R"(,"name":"Hotel 14"}})",
  };
  EXPECT_EQ(Data(), want);
  for (const testreceiver::Delivery& d : receiver_.Seen()) {
    EXPECT_EQ(d.body.find("secret-text-1"), std::string::npos);
    EXPECT_EQ(d.body.find((*regenerated)->Token), std::string::npos);
  }
  auto rows = app_->Q.Rows("SELECT level, type, channel_id FROM events ORDER BY id");
  ASSERT_TRUE(rows.ok());
  // Every stored event has level 1 and no channel, and its type follows the write that made it.
  ASSERT_EQ(rows->size(), 7u);
  EXPECT_EQ((*rows)[2].String("type"), "line.updated");
  EXPECT_EQ((*rows)[5].String("type"), "line.regenerated");
  for (const dbx::Row& r : *rows) {
    EXPECT_EQ(r.Int64("level"), 1);
    EXPECT_FALSE(r.NullInt("channel_id"));
  }
  // Only the line "Open" remains, because the regenerated line was deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_tokens"), 1);
}

TEST_P(AccessTokenTest, AFailedWriteLeavesNothingBehind) {
  const int64_t kept = NewBouquet("kept");
  // A bouquet that vanished before the create: no line, no event.
  auto created = m_->CreateAccessToken.Execute(CreateAccessTokenDataFromAdmin(
      Input({{"name", Value("L")}, {"bouquet_ids", Value(List{Value(kept), Value(kept + 50)})}})));
  // The unknown bouquet id fails the whole create, which leaves neither a line row nor link rows.
  EXPECT_FALSE(created.ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_tokens"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 0);

  // An update whose links fail: the row, the cache entry and the log stay.
  models::AccessToken t = Create(Input({{"name", Value("L")}, {"token", Value("abc")}}));
  ASSERT_TRUE(Usable("abc"));
  auto updated = m_->UpdateAccessToken.Execute(
      t, UpdateAccessTokenDataFromArray(
             Input({{"name", Value("M")}, {"bouquet_ids", Value(List{Value(kept + 50)})}})));
  EXPECT_FALSE(updated.ok());
  auto stored = m_->FindAccessTokenByID.Execute(t.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "L");
  EXPECT_EQ(stored->UpdatedAt, t.UpdatedAt);
  // The failed update keeps the cached entry for "abc", and the name and updated_at stay as they
  // were.
  EXPECT_TRUE(app_->Cache->Has(TokenCacheKey("abc")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE type = 'line.updated'"), 0);

  // An unknown id is an error carrying an HTTP error with a fixed message, not an empty result.
  auto missing = m_->FindAccessTokenByID.Execute(t.ID + 100);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().As<httpx::HTTPError>(), nullptr);
  EXPECT_EQ(missing.error().As<httpx::HTTPError>()->Message, "Access token not found");
}

// Texts over 64 bytes are refused without a lookup and are never cached, even when a matching row
// exists.
TEST_P(AccessTokenTest, LookupUnderTheClock) {
  // 65 bytes are never looked up, whatever is stored (SQLite keeps any
  // length; PostgreSQL refuses it at the column).
  const std::string long65(65, 'x');
  // Only SQLite stores a 65-character token, so the matching row is planted there alone.
  if (std::get<0>(GetParam()) == dbx::kSqlite) {
    models::Attrs a;
    a.Set("name", "long").Set("token", long65).Set("is_active", true);
    ASSERT_TRUE(app_->Q.Insert("access_tokens", a).ok());
  }
  EXPECT_FALSE(Usable(long65));
  EXPECT_FALSE(Usable(""));
  EXPECT_FALSE(app_->Cache->Has(TokenCacheKey(long65)));
  const std::string long64(64, 'y');
  // 64 bytes is the longest text that is still looked up.
  Create(Input({{"name", Value("64")}, {"token", Value(long64)}}));
  EXPECT_TRUE(Usable(long64));

  // An expiry equal to now is usable; a second later it is not, although
  // the row still sits in the cache.
  models::AccessToken t = Create(Input({{"name", Value("L")},
                                        {"token", Value("tok")},
                                        {"expires_at", Value("2026-03-01 12:00:03")}}));
  // At 12:00:03 the expiry equals now, so the line is usable. One second later it is refused while
  // its cache entry remains, so expiry is checked on every lookup.
  time_.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(Usable("tok"));
  time_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(app_->Cache->Has(TokenCacheKey("tok")));
  EXPECT_FALSE(Usable("tok"));

  // Switching off takes effect at the next lookup, not after the cache time.
  t = Update(t, Input({{"expires_at", Value()}}));
  // Clearing the expiry makes the line usable again at once, and each write below takes effect at
  // the next lookup rather than after the cache time.
  EXPECT_TRUE(Usable("tok"));
  t = Update(t, Input({{"is_active", Value(false)}}));
  EXPECT_FALSE(Usable("tok"));
  t = Update(t, Input({{"is_active", Value(true)}}));

  // Regenerate: the old text is refused at once, the new one accepted.
  ASSERT_TRUE(Usable("tok"));
  // After regenerating, the old text is refused at once and the new one is accepted.
  auto r = m_->RegenerateAccessToken.Execute(t);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE(Usable("tok"));
  EXPECT_TRUE(Usable((*r)->Token));
  EXPECT_NE((*r)->Token, "tok");

  // A miss is cached for the cache time: a line created with that text is
  // refused until the miss expires.
  EXPECT_FALSE(Usable("later"));
  const models::AccessToken later = Create(Input({{"name", Value("Later")}, {"token", Value("later")}}));
  // The miss for "later" was cached before the line existed, so the text stays refused until the
  // five-second cache time passes.
  EXPECT_FALSE(Usable("later"));
  time_.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(Usable("later"));

  // Deleting forgets at once.
  ASSERT_OK(m_->DeleteAccessToken.Execute(later));
  // Deleting forgets the cached row, so the text is refused at once.
  EXPECT_FALSE(Usable("later"));
}

TEST_P(AccessTokenTest, ADatabaseErrorIsReturnedAndNothingCached) {
  // With the app closed, the lookup's query fails and must come back as an error.
  ASSERT_OK(app_->Close());
  auto t = m_->FindUsableAccessToken.Execute("nope");
  EXPECT_FALSE(t.ok());
  // With the memory store, the failed lookup must leave no entry under the key.
  if (std::get<1>(GetParam()) == "memory") {
    EXPECT_FALSE(app_->Cache->Has(TokenCacheKey("nope")));
  }
}

// A cache store that holds back the first Put of one key until released,
// so a lookup can be caught between its database read and its store.
class GatedStore : public cache::Store {
 public:
  // Wraps another store and forwards every call; only the Put of the chosen key is intercepted.
  GatedStore(std::unique_ptr<cache::Store> inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)) {}
  bool InProcess() const override { return inner_->InProcess(); }
  bool Add(std::string_view k, const Value& v, cache::Duration ttl) override {
    return inner_->Add(k, v, ttl);
  }
  void Flush() override { inner_->Flush(); }
  void Forget(std::string_view k) override { inner_->Forget(k); }
  std::optional<std::string> GetJSON(std::string_view k) override { return inner_->GetJSON(k); }
  bool Has(std::string_view k) override { return inner_->Has(k); }
  Error Put(std::string_view k, const Value& v, cache::Duration ttl) override {
    // exchange lets exactly one Put of the key block; every later Put passes straight through.
    if (k == key_ && !held_.exchange(true)) {
      entered_.set_value();
      // Tells the test that the reader has reached its store, then holds until Release.
      release_.get_future().wait();
    }
    return inner_->Put(k, v, ttl);
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::unique_ptr<cache::Store> inner_;
  std::string key_;
  std::atomic<bool> held_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST_P(AccessTokenTest, ALookupCaughtBeforeItsStoreNeverKeepsTheOldRow) {
  models::AccessToken t = Create(Input({{"name", Value("L")}, {"token", Value("race")}}));
  // The cache is swapped for the gated one after the line exists, so only lookups from here on are
  // gated.
  auto gated = std::make_unique<GatedStore>(std::move(app_->Cache), TokenCacheKey("race"));
  GatedStore* gate = gated.get();
  app_->Cache = std::move(gated);

  // The lookup reads the active row, then stops before storing it.
  std::thread reader([&] { (void)m_->FindUsableAccessToken.Execute("race"); });
  // The reader has now read the active row and is held before caching it.
  gate->WaitEntered();
  // The switch-off commits meanwhile; its forget must not slip in between.
  std::thread writer([&] { t = Update(t, Input({{"is_active", Value(false)}})); });
  // The sleep gives the writer time to run while the reader is held. After release, the row the
  // reader read must not leave the switched-off line usable.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate->Release();
  reader.join();
  writer.join();
  // Whatever the interleaving, the line ends inactive and the lookup refuses it.
  EXPECT_FALSE(t.IsActive);
  EXPECT_FALSE(Usable("race"));
}

// The same fixture with a cache time of 0.
class AccessTokenCacheZeroTest : public AccessTokenTest {
 protected:
  std::string CacheTTL() override { return "0"; }
};

// With a TTL of 0, a miss is not cached, while a found row stays cached with no expiry until a
// module write forgets it.
TEST_P(AccessTokenCacheZeroTest, MissesAreNotKeptAndRowsStayUntilForgotten) {
  EXPECT_FALSE(Usable("fresh"));
  EXPECT_FALSE(app_->Cache->Has(TokenCacheKey("fresh")));
  models::AccessToken t = Create(Input({{"name", Value("F")}, {"token", Value("fresh")}}));
  EXPECT_TRUE(Usable("fresh"));

  // A found row stays however long, until a write forgets it.
  auto off = app_->Q.Exec("UPDATE access_tokens SET is_active = ? WHERE id = ?", {false, t.ID});
  ASSERT_TRUE(off.ok());
  // Thirty days later the cached active row is still used, because the direct SQL update went
  // around the module and forgot nothing.
  time_.Advance(std::chrono::hours(24 * 30));
  EXPECT_TRUE(Usable("fresh"));
  // Any update through the module forgets the key, so the next lookup reads the inactive row.
  Update(t, Input({{"notes", Value("x")}}));
  EXPECT_FALSE(Usable("fresh"));
}

// Names each instance "<dialect>_<store>", such as one ending in "_memory".
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

// Each fixture runs over every dialect with both the memory and the database cache stores.
INSTANTIATE_TEST_SUITE_P(DialectsAndStores, AccessTokenTest,
                         ::testing::Combine(dbx::testdb::Dialects(),
                                            ::testing::Values("memory", "database")),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(DialectsAndStores, AccessTokenCacheZeroTest,
                         ::testing::Combine(dbx::testdb::Dialects(),
                                            ::testing::Values("memory", "database")),
                         ParamName);

}  // namespace
}  // namespace vekplane::modules::accesstoken
