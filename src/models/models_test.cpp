// The query layer over the real schema, on SQLite and on PostgreSQL.

#include "models/models.h"
#include "models/reset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "clock/clock.h"
#include "dbx/testdb.h"
#include "models/eager.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

// Counts the statements that reach the executor it wraps.
class CountingExecutor : public dbx::Executor {
 public:
  // Wraps another executor and forwards every call unchanged, so tests can check that a path ran
  // zero statements or exactly one.
  explicit CountingExecutor(dbx::Executor& inner) : inner_(inner) {}
  Result<dbx::ExecResult> ExecContext(std::string_view sql, const dbx::Args& args) override {
    ++statements;
    return inner_.ExecContext(sql, args);
  }
  Result<std::vector<dbx::Row>> QueryContext(std::string_view sql, const dbx::Args& args) override {
    ++statements;
    return inner_.QueryContext(sql, args);
  }
  Result<std::optional<dbx::Row>> QueryRowContext(std::string_view sql,
                                                  const dbx::Args& args) override {
    ++statements;
    return inner_.QueryRowContext(sql, args);
  }
  // Incremented before forwarding, so a statement that fails is still counted.
  int statements = 0;

 private:
  dbx::Executor& inner_;
};

// A fixed instant with a sub-second part. The stamps read back from the database show it without
// the fraction.
Time Fixed() { return Time::FromCivil(base::Civil{2026, 10, 15, 8, 30, 0, 123000000}); }

// Small records standing in for the table families.
struct ProfileRec {
  int64_t ID = 0;
  std::string Name;
};
struct ChannelRec {
  int64_t ID = 0;
  std::string Name;
  // Filled by the loadPivot reset and append callbacks below. ProfilesLoaded tells a loaded empty
  // list apart from one never loaded.
  std::vector<ProfileRec> Profiles;
  bool ProfilesLoaded = false;
};
struct EventRec {
  int64_t ID = 0;
  std::optional<int64_t> ChannelID;
  // Set by the loadRefs assign callback; it stays empty when the referenced row is missing.
  std::optional<ChannelRec> Chan;
  bool ChannelLoaded = false;
};

ChannelRec ReadChannel(const dbx::Row& r) {
  return ChannelRec{r.Int64("id"), r.String("name"), {}, false};
}

// Runs each test once per dialect name from dbx::testdb::Dialects(), each time on a freshly
// migrated database bound to the pool.
class QueryLayerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = dbx::testdb::OpenMigrated(GetParam());
    ASSERT_TRUE(db_);
    q_ = Q::ForPool(*db_);
  }
  // Fills the four channel columns these tests need. On failure it records a non-fatal failure and
  // returns 0.
  int64_t NewChannel(const std::string& name) {
    Attrs a;
    a.Set("name", name).Set("slug", name).Set("source_type", 1).Set("stream_key", "k-" + name);
    auto id = q_.Insert("channels", a);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.value_or(0);
  }
  int64_t NewProfile(const std::string& name, bool deleted = false) {
    Attrs a;
    a.Set("name", name).Set("suffix", name);
    if (deleted) a.Set("deleted_at", Fixed());
    auto id = q_.Insert("transcode_profiles", a);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.value_or(0);
  }
  // Ordered by profile id, so comparisons do not depend on the order SyncPivot inserted the links.
  std::vector<int64_t> Links(int64_t channel) {
    auto rows = q_.Rows(
        "SELECT transcode_profile_id AS p FROM channel_transcode_profile WHERE channel_id = ? "
        "ORDER BY transcode_profile_id",
        {channel});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<int64_t> out;
    for (const dbx::Row& r : rows.value_or({})) out.push_back(r.Int64("p"));
    return out;
  }
  // Returns -1 when the query fails, a value no real count can take.
  int64_t Count(std::string_view sql) {
    auto n = q_.Count(sql);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.value_or(-1);
  }
  // Takes Q by value so the same helper works with the pool-bound Q and with a transaction-bound
  // one.
  static Error NewChannelIn(Q q, const std::string& name) {
    Attrs a;
    a.Set("name", name).Set("slug", name).Set("source_type", 1).Set("stream_key", "k-" + name);
    return q.Insert("channels", a).error();
  }
  std::unique_ptr<dbx::DB> db_;
  Q q_;
};

TEST(AttrsTest, SetKeepsPositionAndLiteralsAreNotAmbiguous) {
  Attrs a;
  a.Set("a", 0).Set("b", 1).Set("c", "x").Set("d", 2.5).Set("e", true).Set("f", nullptr);
  // Setting an existing key to an unset optional stores null and keeps the key in its original
  // position. The literals 0, "x", 2.5, true and nullptr each pick an overload without ambiguity.
  a.Set("b", std::optional<int64_t>());
  EXPECT_EQ(a.Keys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(a.Get("a"), dbx::SQLValue(int64_t{0}));
  EXPECT_TRUE(a.Get("b").is_null());
  EXPECT_TRUE(a.Get("missing").is_null());
  EXPECT_TRUE(a.Has("f"));
  EXPECT_FALSE(a.Has("g"));
  std::vector<std::string> keys = a.Keys();
  keys.push_back("changed");
  // Changing the vector returned by Keys leaves the Attrs at six keys.
  EXPECT_EQ(a.Len(), 6u);  // Keys is a copy
}

TEST(WhereTest, BuildsConditions) {
  // An empty where yields "", so Paged appends no WHERE clause.
  EXPECT_EQ(where().sql(), "");
  where w;
  w.add("deleted_at IS NULL").add("is_enabled = ?", {true});
  // An empty search term adds no condition. A term over several columns becomes one parenthesised
  // OR with its pattern bound once per column.
  w.addSearch({"name"}, "");
  EXPECT_EQ(w.sql(), " WHERE deleted_at IS NULL AND is_enabled = ?");
  w.addSearch({"name"}, "x");
  w.addSearch({"name", "slug"}, "y");
  EXPECT_EQ(w.sql(),
            " WHERE deleted_at IS NULL AND is_enabled = ? AND name LIKE ? AND "
            "(name LIKE ? OR slug LIKE ?)");
  EXPECT_EQ(w.args, (dbx::Args{true, "%x%", "%y%", "%y%"}));
}

TEST(PlaceholdersTest, Counts) {
  // Zero ids give "NULL", so "IN (NULL)" is still valid SQL and matches no row.
  EXPECT_EQ(placeholders(0), "NULL");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?, ?, ?");
}

TEST(PageTest, LastPageAndWindow) {
  struct Case {
    int64_t total, perPage, want;
  } cases[] = {{0, 15, 1}, {31, 15, 3}, {30, 15, 2}, {5, 0, 1}, {5, -1, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    Page<int> p;
    p.Total = c.total;
    p.PerPage = c.perPage;
    EXPECT_EQ(p.LastPage(), c.want) << c.total << "/" << c.perPage;
  }
  PageWindow w = pageWindow(0, 0);
  EXPECT_EQ(w.page, 1);
  EXPECT_EQ(w.perPage, 15);
  EXPECT_EQ(w.offset, 0);
  w = pageWindow(3, 10);
  EXPECT_EQ(w.offset, 20);
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // These three cases trace the clamp in pageWindow: a huge page clamps, a huge perPage on page 2
  // still fits exactly, and page 1 skips nothing.
  EXPECT_EQ(pageWindow(kMax, 15).offset, kMax);
  EXPECT_EQ(pageWindow(2, kMax).offset, kMax);
  EXPECT_EQ(pageWindow(1, kMax).offset, 0);
}

TEST_P(QueryLayerTest, InsertStampsCreatedThenUpdated) {
  clock::ScopedFakeTime fake(Fixed());
  Attrs a;
  a.Set("name", "n").Set("slug", "s").Set("source_type", 1).Set("stream_key", "k");
  // Both stamps are appended after the given columns, first created_at and then updated_at.
  auto id = q_.Insert("channels", a);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(a.Keys(), (std::vector<std::string>{"name", "slug", "source_type", "stream_key",
                                                "created_at", "updated_at"}));
  auto row = q_.First("SELECT created_at, updated_at FROM channels WHERE id = ?", {*id});
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->String("created_at"), "2026-10-15 08:30:00");
  EXPECT_EQ((*row)->String("updated_at"), "2026-10-15 08:30:00");

  Time given = Time::FromCivil(base::Civil{2020, 1, 1, 0, 0, 0, 0});
  Attrs b;
  b.Set("created_at", given).Set("name", "p").Set("suffix", "p");
  ASSERT_TRUE(q_.Insert("transcode_profiles", b).ok());
  // A given created_at keeps its place and value, and only updated_at is appended, at the end,
  // with the fake clock's time.
  EXPECT_EQ(b.Keys(), (std::vector<std::string>{"created_at", "name", "suffix", "updated_at"}));
  EXPECT_EQ(b.Get("created_at"), dbx::SQLValue(given));
  EXPECT_EQ(b.Get("updated_at"), dbx::SQLValue(Fixed()));

  Attrs both;
  both.Set("name", "q").Set("suffix", "q").Set("updated_at", given).Set("created_at", given);
  ASSERT_TRUE(q_.Insert("transcode_profiles", both).ok());
  // With both stamps given, nothing is appended.
  EXPECT_EQ(both.Len(), 4u);

  Attrs ev;
  ev.Set("level", 2).Set("type", "t").Set("message", "m").Set("created_at", given);
  // With timestamps off, nothing is appended even though created_at is absent.
  ASSERT_TRUE(q_.Insert("events", ev, false).ok());  // events have no updated_at
  EXPECT_FALSE(ev.Has("updated_at"));
}

TEST_P(QueryLayerTest, UpdateStampsAndEmptyUpdateRunsNothing) {
  // The counting wrapper shows that the empty update never reaches the pool.
  CountingExecutor counting(db_->Pool());
  Q q{db_.get(), &counting};
  Attrs none;
  EXPECT_OK(q.Update("channels", 1, none));
  EXPECT_EQ(counting.statements, 0);
  EXPECT_EQ(none.Len(), 0u);  // no updated_at appended either

  int64_t id = NewChannel("a");
  clock::ScopedFakeTime fake(Fixed());
  Attrs a;
  a.Set("name", "renamed");
  EXPECT_OK(q_.Update("channels", id, a));
  EXPECT_EQ(a.Keys(), (std::vector<std::string>{"name", "updated_at"}));
  auto row = q_.First("SELECT name, updated_at FROM channels WHERE id = ?", {id});
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->String("name"), "renamed");
  EXPECT_EQ((*row)->String("updated_at"), "2026-10-15 08:30:00");
  Attrs b;
  b.Set("name", "x");
  EXPECT_OK(q_.Update("channels", 9999, b));  // a missing id is no error
}

TEST_P(QueryLayerTest, SyncPivotMakesTheLinksExact) {
  int64_t ch = NewChannel("a");
  std::vector<int64_t> p;
  for (int i = 0; i < 8; ++i) p.push_back(NewProfile("p" + std::to_string(i)));
  int64_t three = p[3], five = p[5], seven = p[7];
  // The first sync links five and seven. Five's row id is read so the test can later show that the
  // second sync left that row alone.
  ASSERT_OK(q_.SyncPivot("channel_transcode_profile", "channel_id", ch, "transcode_profile_id",
                            {five, seven}));
  auto before =
      q_.First("SELECT id FROM channel_transcode_profile WHERE transcode_profile_id = ?", {five});
  ASSERT_TRUE(before.ok() && *before);

  Error err = q_.Transaction([&](Q tx) {
    // Three is given twice and seven is dropped, so the sync inserts one link and deletes one.
    return tx.SyncPivot("channel_transcode_profile", "channel_id", ch, "transcode_profile_id",
                        {three, three, five});
  });
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(Links(ch), (std::vector<int64_t>{three, five}));
  // The link to 5 was left alone, not deleted and inserted again.
  auto after =
      q_.First("SELECT id FROM channel_transcode_profile WHERE transcode_profile_id = ?", {five});
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_EQ((*after)->Int64("id"), (*before)->Int64("id"));

  ASSERT_OK(
      q_.SyncPivot("channel_transcode_profile", "channel_id", ch, "transcode_profile_id", {}));
  EXPECT_TRUE(Links(ch).empty());

  // A link to a missing row is refused by the foreign key; the caller's
  // transaction undoes what ran before it.
  err = q_.Transaction([&](Q tx) {
    // Three is inserted before 99999 fails on the foreign key, and the transaction's rollback
    // removes the link to three again.
    return tx.SyncPivot("channel_transcode_profile", "channel_id", ch, "transcode_profile_id",
                        {three, 99999});
  });
  EXPECT_TRUE(err);
  EXPECT_TRUE(Links(ch).empty());
}

TEST_P(QueryLayerTest, PagedListDefaultsAndBounds) {
  for (int i = 0; i < 20; ++i) NewChannel("c" + std::to_string(100 + i));
  where w;
  w.add("deleted_at IS NULL");
  // Page 0 with perPage 0 falls back to page 1 of 15. With 20 rows the last page is 2.
  auto page = q_.Paged<ChannelRec>("channels", w, "", "id", 0, 0, ReadChannel);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->Total, 20);
  EXPECT_EQ(page->PerPage, 15);
  EXPECT_EQ(page->CurrentPage, 1);
  ASSERT_EQ(page->Items.size(), 15u);
  EXPECT_EQ(page->Items[0].Name, "c100");
  EXPECT_EQ(page->LastPage(), 2);

  page = q_.Paged<ChannelRec>("channels", w, "", "id", 2, 15, ReadChannel);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 5u);
  EXPECT_EQ(page->Items[0].Name, "c115");

  // Page 9 reads no rows, and CurrentPage keeps the asked number instead of clamping to the last
  // page.
  page = q_.Paged<ChannelRec>("channels", w, "", "id", 9, 15, ReadChannel);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->Items.empty());
  EXPECT_EQ(page->CurrentPage, 9);

  // A page so far out that its offset would overflow reads nothing.
  page = q_.Paged<ChannelRec>("channels", w, "", "id", std::numeric_limits<int64_t>::max(), 100,
                              ReadChannel);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_TRUE(page->Items.empty());

  // An unknown table fails at the first statement, the COUNT.
  auto bad = q_.Paged<ChannelRec>("nope", w, "", "id", 1, 15, ReadChannel);
  EXPECT_FALSE(bad.ok());
}

TEST_P(QueryLayerTest, SearchTermWildcardsAreNotEscaped) {
  for (const char* n : {"a50b", "50", "150%", "5x0", "x5"}) NewChannel(n);
  where w;
  // The percent sign in the term stays a wildcard. The pattern %50%% matches any name containing
  // 50, so 5x0 and x5 are left out.
  w.addSearch({"name", "slug"}, "50%");
  auto page = q_.Paged<ChannelRec>("channels", w, "", "id", 1, 15, ReadChannel);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  std::vector<std::string> names;
  for (const ChannelRec& c : page->Items) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a50b", "50", "150%"}));
  EXPECT_EQ(page->Total, 3);
}

TEST_P(QueryLayerTest, PivotLoaderFillsOwners) {
  CountingExecutor counting(db_->Pool());
  Q q{db_.get(), &counting};
  const std::string head =
      "SELECT tp.*, ctp.channel_id AS pivot_channel_id FROM transcode_profiles tp "
      "INNER JOIN channel_transcode_profile ctp ON ctp.transcode_profile_id = tp.id "
      "WHERE ctp.channel_id IN (";
  const std::string tail = ") AND tp.deleted_at IS NULL ORDER BY tp.name";
  auto id = [](const ChannelRec& c) { return c.ID; };
  auto reset = [](ChannelRec& c) {
    c.Profiles.clear();
    c.ProfilesLoaded = true;
  };
  auto append = [](ChannelRec& c, const dbx::Row& r) {
    c.Profiles.push_back(ProfileRec{r.Int64("id"), r.String("name")});
  };

  std::vector<ChannelRec> none;
  // No owners means no statement at all.
  EXPECT_OK(loadPivot(q, none, head, tail, "pivot_channel_id", id, reset, append));
  EXPECT_EQ(counting.statements, 0);

  int64_t a = NewChannel("a"), b = NewChannel("b"), c = NewChannel("c");
  int64_t shared = NewProfile("shared"), only = NewProfile("only"), gone = NewProfile("gone", true);
  ASSERT_OK(q_.SyncPivot("channel_transcode_profile", "channel_id", a, "transcode_profile_id",
                            {shared, only}));
  ASSERT_OK(
      q_.SyncPivot("channel_transcode_profile", "channel_id", b, "transcode_profile_id", {shared}));
  ASSERT_OK(
      q_.SyncPivot("channel_transcode_profile", "channel_id", c, "transcode_profile_id", {gone}));
  std::vector<ChannelRec> owners = {{a, "a", {}, false}, {b, "b", {}, false}, {c, "c", {}, false}};
  owners[2].Profiles.push_back(ProfileRec{1, "stale"});
  // One statement loads the links of all three owners. For c, reset must clear the stale entry
  // even though no row arrives for it.
  Error err = loadPivot(q, owners, head, tail, "pivot_channel_id", id, reset, append);
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(counting.statements, 1);
  ASSERT_EQ(owners[0].Profiles.size(), 2u);
  // The tail's ORDER BY tp.name puts only before shared.
  EXPECT_EQ(owners[0].Profiles[0].Name, "only");
  EXPECT_EQ(owners[0].Profiles[1].Name, "shared");
  ASSERT_EQ(owners[1].Profiles.size(), 1u);
  EXPECT_EQ(owners[1].Profiles[0].ID, shared);
  EXPECT_TRUE(owners[2].ProfilesLoaded);  // its only link points at a deleted row
  EXPECT_TRUE(owners[2].Profiles.empty());

  // A failing query still leaves every owner loaded.
  std::vector<ChannelRec> again = {{a, "a", {}, false}};
  // The bad tail makes the query fail. reset has still run for every owner, so the owner is marked
  // loaded.
  EXPECT_TRUE(loadPivot(q, again, head, ") AND nope", "pivot_channel_id", id, reset, append));
  EXPECT_TRUE(again[0].ProfilesLoaded);
}

TEST_P(QueryLayerTest, ReferenceLoaderFillsRecords) {
  CountingExecutor counting(db_->Pool());
  Q q{db_.get(), &counting};
  auto ref = [](const EventRec& e) { return e.ChannelID; };
  auto assign = [](EventRec& e, const dbx::Row* r) {
    e.ChannelLoaded = true;
    e.Chan = r ? std::optional<ChannelRec>(ReadChannel(*r)) : std::nullopt;
  };
  std::vector<EventRec> noRefs = {{1, std::nullopt, std::nullopt, false}};
  // With no non-empty reference, no statement runs, but assign is still called with no row.
  EXPECT_OK(loadRefs(q, noRefs, "channels", ref, assign));
  EXPECT_EQ(counting.statements, 0);
  EXPECT_TRUE(noRefs[0].ChannelLoaded);

  int64_t a = NewChannel("a");
  std::vector<EventRec> events = {{1, a, std::nullopt, false},
                                  {2, std::nullopt, std::nullopt, false},
                                  {3, int64_t{424242}, std::nullopt, false}};
  // The one query for the existing id and 424242 returns only the first. The event with the
  // missing row gets assign with no row and ends loaded and empty.
  ASSERT_OK(loadRefs(q, events, "channels", ref, assign));
  EXPECT_EQ(counting.statements, 1);
  ASSERT_TRUE(events[0].Chan);
  EXPECT_EQ(events[0].Chan->Name, "a");
  EXPECT_FALSE(events[1].Chan);
  EXPECT_FALSE(events[2].Chan);  // that row is gone
  EXPECT_TRUE(events[2].ChannelLoaded);
}

TEST_P(QueryLayerTest, TransactionCommitsAndRollsBack) {
  Error err = q_.Transaction([&](Q tx) { return NewChannelIn(tx, "kept"); });
  EXPECT_OK(err) << err.Message();
  err = q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(NewChannelIn(tx, "dropped"));
    return Error("stop");
  });
  EXPECT_EQ(err.Message(), "stop");
  EXPECT_THROW(q_.Transaction([&](Q tx) -> Error {
    (void)NewChannelIn(tx, "thrown");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Of the three transactions, only the first committed. The returned error and the thrown
  // exception each rolled their insert back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channels"), 1);

  // A Q bound to a transaction still begins a fresh one on the pool: that
  // could wait for a connection for ever and fails instead.
  Error nested;
  err = q_.Transaction([&](Q tx) -> Error {
    // The inner call asks the pool for a second transaction while the outer one is open. It
    // returns ErrReentrant, and the outer transaction still commits.
    nested = tx.Transaction([&](Q inner) { return NewChannelIn(inner, "nested"); });
    return Error();
  });
  EXPECT_OK(err) << err.Message();
  EXPECT_TRUE(nested.Is(dbx::ErrReentrant())) << nested.Message();
}

TEST_P(QueryLayerTest, WipeAllDataKeepsTheMigrations) {
  int64_t ch = NewChannel("a");
  int64_t prof = NewProfile("p");
  ASSERT_OK(
      q_.SyncPivot("channel_transcode_profile", "channel_id", ch, "transcode_profile_id", {prof}));
  Attrs u;
  u.Set("name", "u").Set("email", "u@x").Set("password", "h");
  ASSERT_TRUE(q_.Insert("users", u).ok());
  ASSERT_TRUE(q_.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", {"panel_name", "x"}).ok());
  ASSERT_TRUE(q_.Exec("INSERT INTO cache (key, value, expiration) VALUES ('k', 'v', 1)").ok());
  // The migrations count is taken before the wipe to show the table is left untouched.
  int64_t migrations = Count("SELECT COUNT(*) FROM migrations");

  Error err = q_.Transaction([](Q tx) { return tx.WipeAllData(); });
  ASSERT_OK(err) << err.Message();
  for (const char* t : {"channels", "transcode_profiles", "channel_transcode_profile", "users",
                        "settings", "cache"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM migrations"), migrations);
  EXPECT_EQ(migrations, 15);
  // The wiped tables are the schema's, but for the two kept.
  const std::string schema_tables =
      q_.DB->IsPostgres()
          ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
            "AND table_type = 'BASE TABLE'"
          : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
  // The schema holds the tables in DataTables() plus two more: settings, which is deleted
  // separately, and migrations, which is kept.
  EXPECT_EQ(Count(schema_tables), static_cast<int64_t>(DataTables().size()) + 2);
  for (const std::string& t : DataTables()) EXPECT_EQ(Count("SELECT COUNT(*) FROM " + t), 0) << t;
  // Ids start again from 1.
  EXPECT_EQ(NewChannel("b"), 1);
}

// Tables created with a plain INTEGER id on an in-memory database leave no sqlite_sequence table
// behind. The wipe must still succeed and go on to delete the settings.
TEST(WipeAllDataTest, SqliteWithoutSequenceTableStillDeletesSettings) {
  auto db = dbx::OpenSqlite(":memory:");
  ASSERT_TRUE(db.ok());
  Q q = Q::ForPool(**db);
  std::vector<std::string> tables = DataTables();
  tables.push_back("settings");
  for (const std::string& t : tables) {
    ASSERT_TRUE(q.Exec(std::string("CREATE TABLE ") + t + " (id INTEGER)").ok());
    ASSERT_TRUE(q.Exec(std::string("INSERT INTO ") + t + " VALUES (1)").ok());
  }
  ASSERT_EQ(
      q.Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").value_or(-1), 0);
  EXPECT_OK(q.WipeAllData());
  EXPECT_EQ(q.Count("SELECT COUNT(*) FROM settings").value_or(-1), 0);
  EXPECT_EQ(q.Count("SELECT COUNT(*) FROM users").value_or(-1), 0);
}

// Each QueryLayerTest case runs under every dialect, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, QueryLayerTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
