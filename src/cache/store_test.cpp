// One contract suite run against Memory and against Database on SQLite and
// on PostgreSQL, with the clock set by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cache/database.h"
#include "cache/memory.h"
#include "cache/store.h"
#include "clock/clock.h"
#include "dbx/dbx.h"
#include "dbx/testdb.h"
#include "dbx/migrate.h"
#include "httpx/json.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane {
// Failure messages show values as JSON.
inline void PrintTo(const Value& v, std::ostream* os) { *os << httpx::Encode(v, httpx::PlainEscaping); }
}  // namespace vekplane

namespace vekplane::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A record that decodes only from an object with a text "name".
struct Channel {
  std::string name;
};
bool FromValue(const Value& v, Channel* out) {
  const Value* name = v.Find("name");
  if (!v.is_map() || name == nullptr || !name->is_string()) return false;
  out->name = *name->if_string();
  return true;
}

constexpr int64_t kStart = 1800000000;  // a whole Unix second

std::unique_ptr<dbx::DB> OpenMigrated(const std::string& kind) {
  return dbx::testdb::OpenMigrated(kind);
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      memory_ = std::make_unique<Memory>();
      store_ = memory_.get();
      return;
    }
    db_ = OpenMigrated(GetParam());
    ASSERT_NE(db_, nullptr);
    database_ = std::make_unique<Database>(db_.get(), "app-cache-");
    store_ = database_.get();
  }

  bool IsDatabase() const { return database_ != nullptr; }
  // The raw rows of the table: key -> expiration.
  std::map<std::string, int64_t> Rows() {
    std::map<std::string, int64_t> out;
    auto rows = db_->Query(db_->Pool(), "SELECT key, expiration FROM cache");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (rows.ok()) {
      for (const dbx::Row& r : *rows) out[r.String("key")] = r.Int64("expiration");
    }
    return out;
  }
  // Entries held, expired ones not yet removed included.
  size_t Held() { return IsDatabase() ? Rows().size() : memory_->Size(); }
  std::string GetText(std::string_view key) {
    std::string s = "<missing>";
    return store_->Get(key, &s) ? s : "<missing>";
  }

  clock::ScopedFakeTime clock_{Time::FromUnix(kStart, 700000000)};
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<Database> database_;
  Store* store_ = nullptr;
};

TEST(ExpiryTest, RoundsTheTTLToWholeSeconds) {
  clock::ScopedFakeTime clock(Time::FromUnix(kStart, 999999999));
  struct Case {
    Duration ttl;
    int64_t want;
  } cases[] = {{milliseconds(1), kStart + 1},   {milliseconds(500), kStart + 1},
               {milliseconds(1900), kStart + 1}, {milliseconds(2900), kStart + 2},
               {seconds(60), kStart + 60},       {Duration::zero(), 0},
               {seconds(-5), 0},                 {Duration(-1), 0}};
  for (const Case& c : cases) EXPECT_EQ(Expiry(c.ttl), c.want) << c.ttl.count() << "ns";
}

// An entry expires at the start of the second Expiry gives, not a moment later.
TEST_P(StoreTest, EntryReadsAsMissingFromItsExpirySecondOn) {
  struct Case {
    Duration ttl;
    int64_t lives;  // whole seconds after kStart during which it still reads
  } cases[] = {{milliseconds(1), 1}, {milliseconds(1900), 1}, {milliseconds(2900), 2}};
  for (const Case& c : cases) {
    clock_.Set(Time::FromUnix(kStart, 700000000));
    ASSERT_OK(store_->Put("k", "v", c.ttl));
    clock_.Set(Time::FromUnix(kStart + c.lives - 1, 999999999));
    EXPECT_EQ(GetText("k"), "v") << c.ttl.count();
    EXPECT_TRUE(store_->Has("k"));
    clock_.Set(Time::FromUnix(kStart + c.lives));
    EXPECT_EQ(GetText("k"), "<missing>") << c.ttl.count();
    EXPECT_FALSE(store_->Has("k"));
  }
}

TEST_P(StoreTest, ZeroOrNegativeTTLNeverExpires) {
  ASSERT_OK(store_->Put("zero", 1, Duration::zero()));
  ASSERT_OK(store_->Put("negative", 2, seconds(-5)));
  if (IsDatabase()) {
    EXPECT_EQ(Rows()["app-cache-zero"], Database::kNever);
    EXPECT_EQ(Rows()["app-cache-negative"], Database::kNever);
  }
  clock_.Advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_TRUE(store_->Has("zero"));
  EXPECT_EQ(store_->Get("negative"), Value(2.0));
}

TEST_P(StoreTest, DynamicValueComesBackInJSONForm) {
  Object stored = Obj({"id", 5, "ratio", 0.1, "tags", List{"a", 2}, "none", nullptr,
                       "nested", Obj({"z", 1, "a", true})});
  ASSERT_OK(store_->Put("stream:status", Value(stored), seconds(10)));
  std::optional<Value> v = store_->Get("stream:status");
  ASSERT_TRUE(v.has_value());
  Value want(Map{{"id", 5.0},
                 {"ratio", 0.1},
                 {"tags", Value(List{"a", 2.0})},
                 {"none", Value()},
                 {"nested", Value(Map{{"a", true}, {"z", 1.0}})}});
  EXPECT_EQ(*v, want);
  int64_t id = 0;
  EXPECT_FALSE(store_->Get("stream:status", &id));  // an object is no number
}

// Text from outside (a peer's header, a name read from a guide) may hold
// bytes that are not UTF-8: every store keeps U+FFFD in their place, where
// PostgreSQL would otherwise refuse the value and SQLite keep it raw.
TEST_P(StoreTest, InvalidUTF8IsStoredAsReplacementCharacters) {
  struct Case {
    Value value, want;
  } cases[] = {
      {Value("caf\xe9"), Value("caf\xef\xbf\xbd")},
      {Value(List{"ok \xc3\xa9", "cut \xe2\x82"}),
       Value(List{"ok \xc3\xa9", "cut \xef\xbf\xbd\xef\xbf\xbd"})},
      {Value(Obj({"agent", "\xff\xfe"})), Value(Map{{"agent", "\xef\xbf\xbd\xef\xbf\xbd"}})},
  };
  for (const Case& c : cases) {
    std::string key = "k:" + std::to_string(&c - cases);
    ASSERT_OK(store_->Put(key, c.value, seconds(10))) << key;
    std::optional<Value> back = store_->Get(key);
    ASSERT_TRUE(back.has_value()) << key;
    EXPECT_EQ(*back, c.want) << key;
    EXPECT_TRUE(store_->Add(key + ":add", c.value, seconds(10))) << key;
    EXPECT_EQ(store_->Get(key + ":add"), c.want) << key;
  }
}

TEST_P(StoreTest, WrongShapeGivesFalseAndKeepsTheEntry) {
  ASSERT_OK(store_->Put("list", List{1, 2}, seconds(10)));
  Channel ch;
  EXPECT_FALSE(store_->Get("list", &ch));
  std::string s;
  EXPECT_FALSE(store_->Get("list", &s));
  std::vector<int64_t> numbers;
  ASSERT_TRUE(store_->Get("list", &numbers));
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2}));

  ASSERT_OK(store_->Put("channel", Value(Obj({"name", "News"})), seconds(10)));
  ASSERT_TRUE(store_->Get("channel", &ch));
  EXPECT_EQ(ch.name, "News");
}

TEST_P(StoreTest, AddWritesOnlyOverMissingOrExpiredEntries) {
  EXPECT_TRUE(store_->Add("k", "first", seconds(2)));
  EXPECT_FALSE(store_->Add("k", "second", seconds(2)));
  EXPECT_EQ(GetText("k"), "first");
  ASSERT_OK(store_->Put("forever", "x", Duration::zero()));
  EXPECT_FALSE(store_->Add("forever", "y", seconds(2)));
  EXPECT_EQ(GetText("forever"), "x");

  clock_.Advance(seconds(2));  // "k" has just expired
  EXPECT_TRUE(store_->Add("k", "third", seconds(5)));
  EXPECT_EQ(GetText("k"), "third");
  clock_.Advance(seconds(4));
  EXPECT_TRUE(store_->Has("k"));  // the replacement took the new TTL
}

TEST_P(StoreTest, EightConcurrentAddsHaveExactlyOneWinner) {
  ASSERT_OK(store_->Put("expired", "old", seconds(1)));
  clock_.Advance(seconds(1));
  for (const char* key : {"fresh", "expired"}) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (store_->Add(key, i, seconds(30))) {
          ++winners;
          winner = i;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << key;
    EXPECT_EQ(store_->Get(key), Value(static_cast<double>(winner.load()))) << key;
  }
}

TEST_P(StoreTest, ExpiredEntryMetByGetOrHasIsRemoved) {
  ASSERT_OK(store_->Put("a", 1, seconds(1)));
  ASSERT_OK(store_->Put("b", 2, seconds(1)));
  ASSERT_OK(store_->Put("c", 3, seconds(100)));
  clock_.Advance(seconds(1));
  EXPECT_FALSE(store_->Has("a"));
  EXPECT_FALSE(store_->Get("b").has_value());
  EXPECT_EQ(Held(), 1u);
}

// A Get that finds an expired row and a Put of a fresh value race; the
// fresh value must survive whichever statement runs first.
TEST_P(StoreTest, ExpiredDeleteNeverRemovesAFreshValue) {
  for (int round = 0; round < 100; ++round) {
    ASSERT_OK(store_->Put("k", "old", seconds(1)));
    clock_.Advance(seconds(1));
    std::barrier start(2);
    std::thread reader([&] {
      start.arrive_and_wait();
      (void)store_->Get("k");
    });
    start.arrive_and_wait();
    ASSERT_OK(store_->Put("k", "new", seconds(100)));
    reader.join();
    ASSERT_EQ(GetText("k"), "new") << "round " << round;
  }
}

TEST_P(StoreTest, ForgetAndFlush) {
  ASSERT_OK(store_->Put("a", 1, seconds(10)));
  ASSERT_OK(store_->Put("b", 2, Duration::zero()));
  store_->Forget("a");
  store_->Forget("never-there");
  EXPECT_FALSE(store_->Has("a"));
  EXPECT_TRUE(store_->Has("b"));
  if (IsDatabase()) {
    // Another application's rows share the table; Flush empties it all.
    Database other(db_.get(), "other-");
    ASSERT_OK(other.Put("x", 1, seconds(10)));
  }
  store_->Flush();
  EXPECT_FALSE(store_->Has("b"));
  EXPECT_EQ(Held(), 0u);
}

TEST_P(StoreTest, RememberComputesOnMissAndDecodesOnHit) {
  int calls = 0;
  auto failing = [&]() -> Result<Map> {
    ++calls;
    return Error("upstream down");
  };
  Result<Map> r = Remember<Map>(*store_, "settings", seconds(60), failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "upstream down");
  EXPECT_FALSE(store_->Has("settings"));
  r = Remember<Map>(*store_, "settings", seconds(60), failing);
  EXPECT_EQ(calls, 2);

  auto compute = [&]() -> Result<Map> {
    ++calls;
    return Map{{"count", 3}};
  };
  r = Remember<Map>(*store_, "settings", seconds(60), compute);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Map{{"count", 3}}));  // a miss gives the value as computed
  r = Remember<Map>(*store_, "settings", seconds(60), compute);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Map{{"count", 3.0}}));  // a hit gives its JSON form
  EXPECT_EQ(calls, 3);

  // A cached value of another shape is a miss that computes again.
  ASSERT_OK(store_->Put("name", 7, seconds(60)));
  Result<std::string> name =
      Remember<std::string>(*store_, "name", seconds(60), [] { return Result<std::string>("x"); });
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "x");
  EXPECT_EQ(GetText("name"), "x");
}

// What GetDerived hands out always matches the live entry: a new value, a
// forget, a flush and the expiry each reach the next lookup, and one kept
// made thing never stands for a value written while it was being made.
TEST_P(StoreTest, DerivedValuesFollowTheLiveEntry) {
  int made = 0;
  auto name = [&](const std::string& key) -> std::string {
    std::shared_ptr<const std::string> got = store_->GetDerived<std::string>(key, [&](const Value& v) {
      ++made;
      const std::string* s = v.if_string();
      return s == nullptr ? nullptr : std::make_shared<const std::string>(*s);
    });
    return got == nullptr ? "<missing>" : *got;
  };
  struct Step {
    const char* what;
    std::function<void()> write;  // before the lookup; none for a repeat
    std::string want;
  } steps[] = {
      {"first", [&] { ASSERT_OK(store_->Put("k", "one", seconds(10))); }, "one"},
      {"again", nullptr, "one"},
      {"replaced", [&] { ASSERT_OK(store_->Put("k", "two", seconds(10))); }, "two"},
      {"forgotten", [&] { store_->Forget("k"); }, "<missing>"},
      {"added", [&] { ASSERT_TRUE(store_->Add("k", "three", seconds(2))); }, "three"},
      {"again", nullptr, "three"},
      {"expired", [&] { clock_.Advance(seconds(2)); }, "<missing>"},
      {"added over expired", [&] { ASSERT_TRUE(store_->Add("k", "four", seconds(10))); }, "four"},
      {"flushed", [&] { store_->Flush(); }, "<missing>"},
      {"wrong shape", [&] { ASSERT_OK(store_->Put("k", 5, seconds(10))); }, "<missing>"},
      {"right shape", [&] { ASSERT_OK(store_->Put("k", "six", seconds(10))); }, "six"},
  };
  for (const Step& s : steps) {
    if (s.write) s.write();
    EXPECT_EQ(name("k"), s.want) << s.what;
  }
  // A store in memory makes each value once: "one", "two", "three", "four"
  // and "six" (twice a repeat), and the 5 that made nothing, on every try.
  if (!IsDatabase()) {
    EXPECT_EQ(made, 6);
  }

  // Different makers of one entry each get their own kind.
  std::shared_ptr<const int64_t> size = store_->GetDerived<int64_t>("k", [](const Value& v) {
    return std::make_shared<const int64_t>(static_cast<int64_t>(v.if_string()->size()));
  });
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(*size, 3);
  EXPECT_EQ(name("k"), "six");

  // A write while the value is being made: the made thing is returned once,
  // never kept for the newer value.
  ASSERT_OK(store_->Put("race", "old", seconds(10)));
  std::shared_ptr<const std::string> during = store_->GetDerived<std::string>("race", [&](const Value& v) {
    EXPECT_OK(store_->Put("race", "new", seconds(10)));
    return std::make_shared<const std::string>(*v.if_string());
  });
  ASSERT_NE(during, nullptr);
  EXPECT_EQ(*during, "old");
  EXPECT_EQ(name("race"), "new");
}

TEST_P(StoreTest, ExpiredEntriesNobodyReadsAreRemovedByLaterWrites) {
  for (int i = 0; i < 100; ++i) ASSERT_OK(store_->Put("old:" + std::to_string(i), i, seconds(1)));
  ASSERT_OK(store_->Put("live", 1, Duration::zero()));
  clock_.Advance(seconds(1));
  int every = IsDatabase() ? Database::kPruneEvery : Memory::kSweepEvery;
  for (int i = 0; i < every; ++i) ASSERT_OK(store_->Put("churn", i, seconds(100)));
  EXPECT_EQ(Held(), 2u);  // "live" and "churn"
}

TEST_P(StoreTest, GetJSONManyReadsTheLiveEntriesInOrder) {
  ASSERT_OK(store_->Put("a", Value(1), seconds(60)));
  ASSERT_OK(store_->Put("c", Value("x"), seconds(1)));
  clock_.Set(Time::FromUnix(kStart + 1, 0));  // "c" has expired
  std::vector<std::optional<std::string>> got = store_->GetJSONMany({"a", "b", "c", "a"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::optional<std::string>("1"));
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_EQ(got[2], std::nullopt);
  EXPECT_EQ(got[3], std::optional<std::string>("1"));
  EXPECT_TRUE(store_->GetJSONMany({}).empty());
}

// Read-change-write cycles in units: none is lost, whether the units share
// a lock or only a locked key.
TEST_P(StoreTest, UnitsOfOneLockOrKeyRunOneAtATime) {
  constexpr int kThreads = 8, kRounds = 25;
  auto bump = [](Unit& u, const std::string& key) {
    int64_t n = 0;
    u.Cache().Get(key, &n);
    (void)u.Cache().Put(key, Value(n + 1), seconds(0));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (i % 2 == 0) {
          store_->Exclusive(int64_t{42}, [&](Unit& u) { bump(u, "by-lock"); });
        } else {
          store_->Exclusive(std::nullopt, [&](Unit& u) {
            u.LockKeys({"by-key", "other"});
            bump(u, "by-key");
          });
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int64_t byLock = 0, byKey = 0;
  EXPECT_TRUE(store_->Get("by-lock", &byLock));
  EXPECT_TRUE(store_->Get("by-key", &byKey));
  EXPECT_EQ(byLock, kThreads / 2 * kRounds);
  EXPECT_EQ(byKey, kThreads / 2 * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("memory", "sqlite", "pgsql"),
                         [](const auto& info) { return info.param; });

TEST(DatabaseStoreTest, KeysCarryThePrefixAndPruneSparesLiveRows) {
  clock::ScopedFakeTime clock(Time::FromUnix(kStart));
  std::unique_ptr<dbx::DB> db = OpenMigrated("sqlite");
  ASSERT_NE(db, nullptr);
  Database store(db.get(), "vek-cache-");
  Database other(db.get(), "other-");
  ASSERT_OK(store.Put("stream:status", 1, seconds(5)));
  ASSERT_OK(other.Put("gone", 1, seconds(1)));
  ASSERT_OK(db->Exec(db->Pool(), "INSERT INTO cache (key, value, expiration) VALUES (?, ?, ?)",
                        {"vek-cache-legacy", "true", 0})
                   .error());
  EXPECT_TRUE(store.Has("legacy"));  // a stored 0 never expires either
  clock.Advance(seconds(2));
  ASSERT_OK(store.Prune());
  auto rows = db->Query(db->Pool(), "SELECT key FROM cache ORDER BY key");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> keys;
  for (const dbx::Row& r : *rows) keys.push_back(r.String("key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"vek-cache-legacy", "vek-cache-stream:status"}));

  // A row that does not hold JSON is no hit, and stays in place.
  ASSERT_OK(db->Exec(db->Pool(), "UPDATE cache SET value = ? WHERE key = ?",
                        {"{broken", "vek-cache-legacy"})
                   .error());
  EXPECT_FALSE(store.Has("legacy"));
  EXPECT_FALSE(store.Get("legacy").has_value());
  EXPECT_EQ(db->Count(db->Pool(), "SELECT COUNT(*) FROM cache WHERE key = ?", {"vek-cache-legacy"})
                .value_or(-1),
            1);
}

TEST(DatabaseStoreTest, PutReportsDatabaseErrors) {
  std::unique_ptr<dbx::DB> db = OpenMigrated("sqlite");
  ASSERT_NE(db, nullptr);
  Database store(db.get(), "p-");
  ASSERT_OK(store.Put("k", 1, seconds(5)));
  ASSERT_OK(db->Exec(db->Pool(), "DROP TABLE cache").error());
  EXPECT_TRUE(store.Put("k", 2, seconds(5)));
  EXPECT_FALSE(store.Add("k", 2, seconds(5)));
  EXPECT_FALSE(store.Has("k"));
}

}  // namespace
}  // namespace vekplane::cache
