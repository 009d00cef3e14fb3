// The tracker over every cache store (memory, and the database store on
// SQLite and PostgreSQL) with the clock set by the test.

#include "modules/streamauth/support/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/database.h"
#include "cache/memory.h"
#include "clock/clock.h"
#include "config/config.h"
#include "dbx/testdb.h"
#include "testing/ok.h"

namespace vekplane::modules::streamauth::support {
namespace {

using std::chrono::seconds;

// The base second of the fake clock; At moves it by whole-second offsets.
constexpr int64_t kStart = 1800000000;

// Runs every test once for each store named by the parameter.
class TrackerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // "memory" gets an in-process store; any other parameter opens a migrated test database and a
  // database store over it with the key prefix "test-cache-". The tracker reads the TTLs on every
  // call, so later SetTTLs calls take effect at once.
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = std::make_unique<cache::Memory>();
    } else {
      db_ = dbx::testdb::OpenMigrated(GetParam());
      // Stops the test when no database could be opened.
      ASSERT_NE(db_, nullptr);
      store_ = std::make_unique<cache::Database>(db_.get(), "test-cache-");
    }
    SetTTLs(10, 15);
    tracker_ = std::make_unique<ViewerSessionTracker>(store_.get());
  }
  // Restores the configuration copied when the fixture was built, before SetUp changed it.
  void TearDown() override { config::Set(saved_); }

  // Changes only the two viewer TTLs, on a copy of the saved configuration.
  void SetTTLs(int64_t ttl, int64_t kick) {
    config::Config c = saved_;
    c.Stream.Viewers.TTL = ttl;
    c.Stream.Viewers.KickTTL = kick;
    config::Set(c);
  }
  // The sub-second part is always the same non-zero value, which the tracker's whole-second clock
  // drops.
  void At(int64_t offset) { clock_.Set(Time::FromUnix(kStart + offset, 250000000)); }
  // The stored "since" of a member of a bucket; -1 when absent.
  int64_t StoredSince(const std::string& key, const std::string& member) {
    // Reads through the generic Get, where stored numbers come back as doubles. A missing bucket,
    // member or field, or a value that is not a double, gives -1.
    std::optional<Value> v = store_->Get(key);
    const Value* m = v ? v->Find(member) : nullptr;
    const Value* since = m ? m->Find("since") : nullptr;
    return since && since->is_double() ? static_cast<int64_t>(*since->if_double()) : -1;
  }

  const config::Config saved_ = *config::Get();
  clock::ScopedFakeTime clock_{Time::FromUnix(kStart, 250000000)};
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<cache::Store> store_;
  std::unique_ptr<ViewerSessionTracker> tracker_;
};

TEST_P(TrackerTest, ActiveWindowAndBucketLifetimeFollowTheTTL) {
  struct Case {
    int64_t ttl;
    int64_t window;  // seconds a member stays active
  } cases[] = {{10, 10}, {3, 5}, {0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    store_->Flush();
    SetTTLs(c.ttl, 15);
    At(0);
    tracker_->Touch("live/a", 7, "s1");
    // At the window edge the member seen at 0 is still active. With window 10, the window starts
    // at 0 at second 10 and at 1 at second 11, when the member has lapsed.
    At(c.window);
    EXPECT_EQ(tracker_->CountForPath("live/a"), 1);
    EXPECT_EQ(tracker_->CountForToken(7), 1);
    EXPECT_TRUE(tracker_->HasSession(7, "live/a", "s1"));
    At(c.window + 1);
    EXPECT_EQ(tracker_->CountForPath("live/a"), 0);
    EXPECT_EQ(tracker_->CountForToken(7), 0);
    EXPECT_FALSE(tracker_->HasSession(7, "live/a", "s1"));
    // The buckets themselves live twice the window after their last write.
    At(2 * c.window - 1);
    EXPECT_TRUE(store_->Has(ViewerSessionTracker::channelKey("live/a", "s1")));
    EXPECT_TRUE(store_->Has("stream:token-sessions:7"));
    At(2 * c.window);
    EXPECT_FALSE(store_->Has(ViewerSessionTracker::channelKey("live/a", "s1")));
    EXPECT_FALSE(store_->Has("stream:token-sessions:7"));
  }
}

TEST_P(TrackerTest, LapsedMembersAreNotCountedAndRestartWhenSeenAgain) {
  // With ttl 10, "old" is seen at 0 and "new" at 8.
  tracker_->Touch("live/a", std::nullopt, "old");
  At(8);
  tracker_->Touch("live/a", std::nullopt, "new");
  At(11);  // "old" lapsed; the bucket written at 8 still holds it
  // At 11 the window starts at 1, so only "new" counts.
  EXPECT_EQ(tracker_->CountForPath("live/a"), 1);
  // Without a token only the path's bucket is written.
  EXPECT_FALSE(store_->Has("stream:token-sessions:0"));
  // Token 0 is an ordinary id; nothing was written under it.
  EXPECT_EQ(tracker_->CountForToken(0), 0);

  // An active member keeps its first sighting; a lapsed one starts afresh.
  tracker_->Touch("live/a", std::nullopt, "new");
  // "new" was active at 11 (seen at 8), so its since stays kStart + 8, while "old" had lapsed and
  // gets kStart + 11.
  EXPECT_EQ(StoredSince(ViewerSessionTracker::channelKey("live/a", "new"), "new"), kStart + 8);
  tracker_->Touch("live/a", std::nullopt, "old");
  EXPECT_EQ(StoredSince(ViewerSessionTracker::channelKey("live/a", "old"), "old"), kStart + 11);
  // The rewrite purged nothing active, and counts both again.
  EXPECT_EQ(tracker_->CountForPath("live/a"), 2);
}

// The token bucket holds "live/a|s" and "live/b|s", two members, while each path's shard holds "s"
// once.
TEST_P(TrackerTest, OneSessionOnTwoPathsIsTwoTokenSessions) {
  tracker_->Touch("live/a", 3, "s");
  tracker_->Touch("live/b", 3, "s");
  EXPECT_EQ(tracker_->CountForToken(3), 2);
  EXPECT_EQ(tracker_->CountForPath("live/a"), 1);
  EXPECT_EQ(tracker_->CountForPath("live/b"), 1);
  EXPECT_TRUE(tracker_->HasSession(3, "live/b", "s"));
  // Another token has no such member.
  EXPECT_FALSE(tracker_->HasSession(4, "live/b", "s"));
}

TEST_P(TrackerTest, UnreadableBucketCountsAsEmptyAndIsReplaced) {
  // "garbage" is not an object and "soon" is not a number, so both buckets decode as empty.
  ASSERT_OK(store_->Put(ViewerSessionTracker::channelKey("live/a", "s"), Value("garbage"), seconds(60)));
  ASSERT_OK(store_->Put("stream:token-sessions:1",
                           Value(Map{{"live/a|x", Value(Map{{"seen", Value("soon")}})}}),
                           seconds(60)));
  EXPECT_EQ(tracker_->CountForPath("live/a"), 0);
  EXPECT_EQ(tracker_->CountForToken(1), 0);
  // Touch sees empty buckets and writes fresh ones holding only the new member, replacing the
  // unreadable text.
  tracker_->Touch("live/a", 1, "s");
  EXPECT_EQ(tracker_->CountForPath("live/a"), 1);
  EXPECT_EQ(tracker_->CountForToken(1), 1);
}

TEST_P(TrackerTest, BumpOldestEvictsTheLongestRunningSession) {
  // c and b share the earliest first sighting; their member texts decide,
  // and "live/y|c" sorts before "live/z|b" although "b" < "c".
  tracker_->Touch("live/z", 7, "b");
  tracker_->Touch("live/y", 7, "c");
  tracker_->Touch("live/y", 7, "other-viewer");  // same path, another token
  At(10);
  tracker_->Touch("live/z", 7, "a");
  tracker_->Touch("live/y", std::nullopt, "unrelated");

  // At 10 with ttl 10, members seen at 0 are still active. In byte order "live/y|c" <
  // "live/y|other-viewer" < "live/z|a" < "live/z|b"; three of them tie at since kStart and go in
  // that order, leaving "live/z|a".
  EXPECT_EQ(tracker_->BumpOldest(7), "live/y|c");
  EXPECT_EQ(tracker_->BumpOldest(7), "live/y|other-viewer");
  EXPECT_EQ(tracker_->BumpOldest(7), "live/z|b");
  EXPECT_EQ(tracker_->CountForToken(7), 1);
  EXPECT_TRUE(tracker_->HasSession(7, "live/z", "a"));
  // Each victim left its path's bucket too; the rest of the path stayed.
  EXPECT_EQ(tracker_->CountForPath("live/y"), 1);
  // "unrelated" stays on live/y and "a" on live/z.
  EXPECT_EQ(tracker_->CountForPath("live/z"), 1);
}

TEST_P(TrackerTest, KickMarkerLivesKickTTL) {
  struct Case {
    int64_t kickTTL;
    // A kick TTL of 4 is raised to the floor of 10.
    int64_t lives;
  } cases[] = {{15, 15}, {4, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kickTTL);
    store_->Flush();
    // A ttl of 100 keeps the session active throughout the case.
    SetTTLs(100, c.kickTTL);
    At(0);
    tracker_->Touch("live/y", 7, "c");
    ASSERT_EQ(tracker_->BumpOldest(7), "live/y|c");
    EXPECT_FALSE(tracker_->HasSession(7, "live/y", "c"));
    EXPECT_EQ(tracker_->CountForPath("live/y"), 0);
    // The marker is keyed by the SHA-1 of "live/y|c" and holds the second
    // of the eviction.
    std::optional<Value> marker =
        store_->Get("stream:kicked:7:d7a0adf56bf9dbbd1c09620b51bd9690f7192a3d");
    ASSERT_TRUE(marker.has_value());
    // The eviction happened at second 0, read back as a double.
    EXPECT_EQ(*marker, Value(static_cast<double>(kStart)));
    // Markers are per token and per member.
    EXPECT_FALSE(tracker_->IsKicked(8, "live/y", "c"));
    EXPECT_FALSE(tracker_->IsKicked(7, "live/y", "d"));
    // Written at 0 for `lives` seconds: present one second before that and gone at `lives`.
    At(c.lives - 1);
    EXPECT_TRUE(tracker_->IsKicked(7, "live/y", "c"));
    At(c.lives);
    EXPECT_FALSE(tracker_->IsKicked(7, "live/y", "c"));
  }
}

TEST_P(TrackerTest, ClearKickRemovesTheMarker) {
  tracker_->Touch("live/y", 7, "c");
  tracker_->BumpOldest(7);
  ASSERT_TRUE(tracker_->IsKicked(7, "live/y", "c"));
  tracker_->ClearKick(7, "live/y", "c");
  EXPECT_FALSE(tracker_->IsKicked(7, "live/y", "c"));
}

TEST_P(TrackerTest, BumpOldestWithoutActiveSessionsWritesNothing) {
  tracker_->Touch("live/y", 7, "c");
  // With ttl 10, a member seen at 0 is outside the window that starts at 1.
  At(11);  // lapsed
  EXPECT_EQ(tracker_->BumpOldest(7), "");
  // A token with no bucket at all also gives "" and gets no bucket created.
  EXPECT_EQ(tracker_->BumpOldest(8), "");
  EXPECT_FALSE(tracker_->IsKicked(7, "live/y", "c"));
  EXPECT_FALSE(store_->Has("stream:token-sessions:8"));
  // The token's old bucket was not rewritten: it still expires at 20.
  At(19);
  EXPECT_TRUE(store_->Has("stream:token-sessions:7"));
  At(20);
  EXPECT_FALSE(store_->Has("stream:token-sessions:7"));
}

TEST_P(TrackerTest, ConcurrentTouchesOfOnePathAreAllCounted) {
  constexpr int kThreads = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The sessions are distinct under token 9. Token-bucket changes serialize on the token's unit
    // and shard changes on LockKeys, so no sighting is lost.
    threads.emplace_back([this, i] { tracker_->Touch("live/a", 9, "s" + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(tracker_->CountForPath("live/a"), kThreads);
  EXPECT_EQ(tracker_->CountForToken(9), kThreads);
}

// Counts the writes that reach a store, inside units as well.
class CountingStore : public cache::Store {
 public:
  // Wraps another store: Put, Add and Forget raise the shared counter, reads pass through, and
  // units counts the calls to Exclusive.
  CountingStore(cache::Store* inner, std::atomic<int>* writes) : inner_(inner), writes_(writes) {}
  bool InProcess() const override { return inner_->InProcess(); }
  bool Add(std::string_view k, const Value& v, cache::Duration ttl) override {
    ++*writes_;
    return inner_->Add(k, v, ttl);
  }
  void Flush() override { inner_->Flush(); }
  void Forget(std::string_view k) override {
    ++*writes_;
    inner_->Forget(k);
  }
  std::optional<std::string> GetJSON(std::string_view k) override { return inner_->GetJSON(k); }
  bool Has(std::string_view k) override { return inner_->Has(k); }
  Error Put(std::string_view k, const Value& v, cache::Duration ttl) override {
    ++*writes_;
    return inner_->Put(k, v, ttl);
  }
  std::vector<std::optional<std::string>> GetJSONMany(const std::vector<std::string>& keys) override {
    return inner_->GetJSONMany(keys);
  }
  void Exclusive(std::optional<int64_t> lock, const std::function<void(cache::Unit&)>& fn) override {
    ++units;
    // Inside a unit, the unit's own store is wrapped too. The View hands fn that wrapper while
    // forwarding LockKeys to the real unit, so writes made inside units are counted.
    inner_->Exclusive(lock, [&](cache::Unit& u) {
      CountingStore on(&u.Cache(), writes_);
      struct View : cache::Unit {
        cache::Unit& u;
        cache::Store& on;
        View(cache::Unit& u, cache::Store& on) : u(u), on(on) {}
        cache::Store& Cache() override { return on; }
        void LockKeys(std::vector<std::string> keys) override { u.LockKeys(std::move(keys)); }
      } view(u, on);
      fn(view);
    });
  }
  int units = 0;

 private:
  cache::Store* inner_;
  std::atomic<int>* writes_;
};

TEST_P(TrackerTest, ASightingAtTheSameSecondWritesNothing) {
  std::atomic<int> writes{0};
  CountingStore counting(store_.get(), &writes);
  ViewerSessionTracker tracker(&counting);
  tracker.Touch("live/a", 7, "s");
  EXPECT_EQ(writes.load(), 2);  // the token's bucket and the path's
  // Same second: the seenAt path returns without a unit or a write.
  tracker.Touch("live/a", 7, "s");
  // Admitting the known session in the same second takes the same path.
  EXPECT_TRUE(tracker.Admit(7, 2, "live/a", "s", true));
  EXPECT_EQ(writes.load(), 2);
  // Only the first Touch took a unit.
  EXPECT_EQ(counting.units, 1);
  At(1);
  // At 1 the stored "seen" of 0 no longer matches, so Admit takes a unit and rewrites both
  // buckets: 4 writes.
  EXPECT_TRUE(tracker.Admit(7, 2, "live/a", "s", true));
  EXPECT_EQ(writes.load(), 4);
  // Another session in the same second is written.
  tracker.Touch("live/a", std::nullopt, "t");
  // "t" has no token, so only its shard is written: 5.
  EXPECT_EQ(writes.load(), 5);
  EXPECT_EQ(tracker.CountForPath("live/a"), 2);
  // The re-sighting at 1 kept the first "since".
  EXPECT_EQ(StoredSince("stream:token-sessions:7", "live/a|s"), kStart);
}

TEST_P(TrackerTest, ManyViewersOfOnePathAreCountedExactly) {
  // 300 sessions are seen at 0.
  for (int i = 0; i < 300; ++i) tracker_->Touch("live/a", std::nullopt, "viewer-" + std::to_string(i));
  At(6);
  // Every third one, 100 in all, is seen again at 6.
  for (int i = 0; i < 300; i += 3) tracker_->Touch("live/a", std::nullopt, "viewer-" + std::to_string(i));
  tracker_->Touch("live/b", std::nullopt, "viewer-1");
  // At 6 with ttl 10 the window reaches back before 0, so all 300 count.
  EXPECT_EQ(tracker_->CountForPath("live/a"), 300);
  EXPECT_EQ(tracker_->CountForPath("live/b"), 1);
  At(11);  // only the ones seen again at 6 are left
  // At 11 the window starts at 1, leaving only the 100 seen at 6.
  EXPECT_EQ(tracker_->CountForPath("live/a"), 100);
  // They were spread over the path's buckets, not kept in one.
  int buckets = 0;
  for (uint32_t i = 0; i < ViewerSessionTracker::kShards; ++i) {
    buckets += store_->Has("stream:viewers:live/a|" + std::to_string(i)) ? 1 : 0;
  }
  // Every one of the 64 shard keys was written and is still inside its 20-second lifetime.
  EXPECT_EQ(buckets, static_cast<int>(ViewerSessionTracker::kShards));
  store_->Flush();
  // After Flush every shard reads as missing, so the count is 0.
  EXPECT_EQ(tracker_->CountForPath("live/a"), 0);
}

TEST_P(TrackerTest, AdmitKeepsTheLimitOfConcurrentNewSessions) {
  constexpr int kThreads = 16;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // 16 new sessions under one token with a limit of 2.
      if (tracker_->Admit(5, 2, "live/a", "s" + std::to_string(i), true)) ++admitted;
    });
  }
  for (std::thread& t : threads) t.join();
  // Each new session wins in turn and evicts; two are left.
  EXPECT_EQ(admitted.load(), kThreads);
  EXPECT_EQ(tracker_->CountForToken(5), 2);
  EXPECT_EQ(tracker_->CountForPath("live/a"), 2);
  // An evicted one stays out while the token is at its limit.
  int kicked = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (tracker_->IsKicked(5, "live/a", "s" + std::to_string(i))) {
      ++kicked;
      // A marked session is refused because the token holds 2. The refusal writes nothing, so the
      // marker and the count stay.
      EXPECT_FALSE(tracker_->Admit(5, 2, "live/a", "s" + std::to_string(i), true));
    }
  }
  EXPECT_EQ(kicked, kThreads - 2);
}

// Names each instance after its store: memory, SQLite or PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Stores, TrackerTest,
                         ::testing::Values(std::string("memory"), std::string(dbx::kSqlite),
                                           std::string(dbx::kPgsql)),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::streamauth::support
