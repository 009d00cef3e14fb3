/*
 * Tests the migration runner on each dialect, using small hand-made sets and the compiled-in
 * schema. SplitStatements and Render are checked as pure functions, and LoadMigrations is checked
 * against a temporary folder and the embedded set. The parameterised tests open a database through
 * testdb::Open, run Migrate and then read the recorded batches back through States. Each state
 * check therefore depends on Migrate having written its `migrations` rows first. kNames fixes both
 * the exact embedded file list and its order.
 */
#include "dbx/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dbx/testdb.h"
#include "testing/ok.h"

namespace vekplane::dbx {
namespace {

// Must equal the embedded file names in byte order, which is also the order in which Migrate
// applies them; BatchesAndStatus expects all of them applied by one call as batch 1.
const std::vector<std::string> kNames = {
    "0001_01_01_000000_create_users_table",
    "0001_01_01_000001_create_cache_table",
    "0001_01_01_000002_create_jobs_table",
    "2026_10_14_232014_create_personal_access_tokens_table",
    "2026_10_15_000001_create_transcode_profiles_table",
    "2026_10_15_000002_create_channels_table",
    "2026_10_15_000003_create_access_tokens_table",
    "2026_10_15_000004_add_watermark_to_channels_table",
    "2026_10_15_000005_create_stats_samples_and_events_tables",
    "2026_10_15_000006_create_bouquets_tables",
    "2026_10_15_000007_add_failover_to_channels_and_create_settings_table",
    "2026_10_15_000008_create_epg_tables",
    "2026_10_15_000009_create_server_updates_table",
    "2026_10_15_000010_create_integration_keys_and_webhook_endpoints_tables",
    "2026_12_16_000000_widen_sessions_last_activity",
};

// A load failure becomes a test failure and an empty list, so later checks fail on counts instead
// of reading a missing value.
std::vector<Migration> Embedded() {
  base::EmbeddedFS fs = embedded::migrations();
  auto m = LoadMigrations(fs, ".");
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : std::vector<Migration>();
}

// Only the State strings, in list order, so tests compare against vectors of "Pending" or "[n]
// Ran".
std::vector<std::string> States(DB& db, const std::vector<Migration>& ms) {
  std::vector<std::string> out;
  for (const MigrationState& s : MigrationStatus(db, ms)) out.push_back(s.State);
  return out;
}

// A ";" inside a comment still cuts, so the third case's first piece is pure comment lines and is
// dropped. Comment lines, indented ones included, are stripped only when a piece begins with one;
// the fifth case starts with code and keeps its comment.
TEST(SplitStatementsTest, Pieces) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  } cases[] = {
      {"CREATE TABLE a (x INT);\n\n\nCREATE INDEX i ON a (x)",
       {"CREATE TABLE a (x INT)", "CREATE INDEX i ON a (x)"}},
      {"  A ;\n B;\n", {"A", "B"}},
      {"-- only a comment\n-- another;\nA", {"A"}},
      {"-- head comment\nSELECT 1\n  -- inner\nFROM t", {"SELECT 1\nFROM t"}},
      {"SELECT 1\n-- kept inside\nFROM t", {"SELECT 1\n-- kept inside\nFROM t"}},
      {";;  ;", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitStatements(c.sql), c.want) << c.sql;
}

// {{OTHER}} is no dialect placeholder, so both renderings keep it verbatim.
TEST(RenderTest, Dialects) {
  const std::string sql = "id {{ID}}, b {{BOOL}} DEFAULT {{TRUE}}, t {{TIMESTAMP}}, x {{OTHER}}";
  EXPECT_EQ(
      Render(kSqlite, sql),
      "id INTEGER PRIMARY KEY AUTOINCREMENT, b TINYINT(1) DEFAULT 1, t DATETIME, x {{OTHER}}");
  EXPECT_EQ(Render(kPgsql, sql),
            "id BIGSERIAL PRIMARY KEY, b BOOLEAN DEFAULT TRUE, t TIMESTAMP(0) WITHOUT TIME ZONE, "
            "x {{OTHER}}");
}

// Only ".sql" files directly in the folder count: notes.txt, c.SQL (the suffix compares
// case-sensitively) and sub/d.sql are skipped. b.sql, although written first, sorts after a.sql,
// and Name loses the suffix.
TEST(LoadMigrationsTest, SqlFilesOfOneFolderInNameOrder) {
  std::string dir = testing::TempDir();
  std::filesystem::create_directories(dir + "/m/sub");
  auto write = [&](const std::string& rel, const std::string& body) {
    std::ofstream(dir + "/" + rel) << body;
  };
  write("m/b.sql", "B");
  write("m/a.sql", "A");
  write("m/notes.txt", "x");
  write("m/c.SQL", "x");
  write("m/sub/d.sql", "x");
  base::DirFS fs(dir);
  auto ms = LoadMigrations(fs, "m");
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].Name, "a");
  EXPECT_EQ((*ms)[0].SQL, "A");
  EXPECT_EQ((*ms)[1].Name, "b");
}

TEST(LoadMigrationsTest, EmbeddedSetHasEveryFile) {
  std::vector<std::string> names;
  for (const Migration& m : Embedded()) names.push_back(m.Name);
  EXPECT_EQ(names, kNames);
}

class MigrateTest : public ::testing::TestWithParam<std::string> {};

// One Migrate call puts all its files in a single batch. The first run gives every file "[1] Ran",
// and a rerun applies nothing and adds no batch. Each later run with one new file takes the next
// number, 2 then 3.
TEST_P(MigrateTest, BatchesAndStatus) {
  auto db = testdb::Open(GetParam());
  ASSERT_TRUE(db);
  std::vector<Migration> ms = Embedded();
  EXPECT_EQ(States(*db, ms), std::vector<std::string>(kNames.size(), "Pending"));

  std::vector<std::string> applied;
  Error err = Migrate(*db, ms, &applied);
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(applied, kNames);
  EXPECT_EQ(States(*db, ms), std::vector<std::string>(kNames.size(), "[1] Ran"));

  // Reusing `applied` works because Migrate leaves only this call's names in it, none here.
  err = Migrate(*db, ms, &applied);
  ASSERT_OK(err) << err.Message();
  EXPECT_TRUE(applied.empty());
  auto rows = db->Count(db->Pool(), "SELECT MAX(batch) FROM migrations");
  EXPECT_EQ(rows.value_or(-1), 1);

  ms.push_back({"2027_01_01_000000_add_a", "CREATE TABLE a (id {{ID}})"});
  ASSERT_OK(Migrate(*db, ms, &applied));
  EXPECT_EQ(applied, std::vector<std::string>{"2027_01_01_000000_add_a"});
  // The trailing ";\n" leaves an empty piece that SplitStatements drops.
  ms.push_back({"2027_01_01_000001_add_b", "CREATE TABLE b (id {{ID}});\n"});
  ASSERT_OK(Migrate(*db, ms, &applied));
  std::vector<std::string> want(kNames.size(), "[1] Ran");
  want.push_back("[2] Ran");
  want.push_back("[3] Ran");
  EXPECT_EQ(States(*db, ms), want);
}

// 2_bad's first statement succeeds, and its second fails on {{NOPE}}, which Render leaves in the
// text. The file's transaction undoes "half", Migrate stops before 3_later, and only 1_good keeps
// a row. The error carries the migration's name yet still unwraps to the DriverError.
TEST_P(MigrateTest, AFailingFileLeavesNothingBehind) {
  auto db = testdb::Open(GetParam());
  ASSERT_TRUE(db);
  std::vector<Migration> ms = {
      {"1_good", "CREATE TABLE good (id {{ID}})"},
      {"2_bad", "CREATE TABLE half (id {{ID}});\nCREATE TABLE broken (id {{NOPE}})"},
      {"3_later", "CREATE TABLE later (id {{ID}})"},
  };
  std::vector<std::string> applied;
  Error err = Migrate(*db, ms, &applied);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("migration 2_bad: ")) << err.Message();
  EXPECT_NE(err.As<DriverError>(), nullptr);
  EXPECT_EQ(applied, std::vector<std::string>{"1_good"});
  EXPECT_FALSE(db->Exec(db->Pool(), "SELECT * FROM half").ok());
  EXPECT_FALSE(db->Exec(db->Pool(), "SELECT * FROM later").ok());
  EXPECT_EQ(States(*db, ms), (std::vector<std::string>{"[1] Ran", "Pending", "Pending"}));

  // Mended, the file runs again from its first statement.
  ms[1].SQL = "CREATE TABLE half (id {{ID}});\nCREATE TABLE broken (id {{ID}})";
  err = Migrate(*db, ms, &applied);
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(applied, (std::vector<std::string>{"2_bad", "3_later"}));
  // Both files were applied by this one call, so they share batch 2, while 1_good keeps batch 1.
  EXPECT_EQ(States(*db, ms), (std::vector<std::string>{"[1] Ran", "[2] Ran", "[2] Ran"}));
}

// The "gone" row matches no migration and is ignored. For "a", rows in batches 1 and 4 report 4,
// and the next call numbers its batch after the 4 recorded, so b gets 5.
TEST_P(MigrateTest, StatusIgnoresUnknownRowsAndKeepsTheLastBatchOfARepeatedName) {
  auto db = testdb::Open(GetParam());
  ASSERT_TRUE(db);
  std::vector<Migration> ms = {{"a", "CREATE TABLE a (id {{ID}})"}};
  ASSERT_OK(Migrate(*db, ms));
  ASSERT_TRUE(
      db->Exec(db->Pool(), "INSERT INTO migrations (migration, batch) VALUES (?, ?)", {"gone", 1})
          .ok());
  ASSERT_TRUE(
      db->Exec(db->Pool(), "INSERT INTO migrations (migration, batch) VALUES (?, ?)", {"a", 4})
          .ok());
  EXPECT_EQ(States(*db, ms), std::vector<std::string>{"[4] Ran"});
  std::vector<std::string> applied;
  ms.push_back({"b", "CREATE TABLE b (id {{ID}})"});
  ASSERT_OK(Migrate(*db, ms, &applied));
  EXPECT_EQ(States(*db, ms), (std::vector<std::string>{"[4] Ran", "[5] Ran"}));
}

// The second statement counts as tagged because its leading comment line is stripped before the
// tag is looked for. The third has the tag alone on its line. On SQLite both tagged statements are
// skipped, yet the file is still recorded as ran.
TEST_P(MigrateTest, PgsqlTaggedStatementsRunOnPostgreSQLOnly) {
  auto db = testdb::Open(GetParam());
  ASSERT_TRUE(db);
  std::vector<Migration> ms = {
      {"1_tagged", "CREATE TABLE both_ (x {{INT}});\n"
                   "-- a comment first\n{{PGSQL}} CREATE TABLE pg_only (x {{INT}});\n"
                   "{{PGSQL}}\nALTER TABLE both_ ADD COLUMN y {{INT}}"}};
  ASSERT_OK(Migrate(*db, ms));
  EXPECT_TRUE(db->Exec(db->Pool(), "SELECT x FROM both_").ok());
  bool pg = GetParam() == kPgsql;
  EXPECT_EQ(db->Exec(db->Pool(), "SELECT x FROM pg_only").ok(), pg);
  EXPECT_EQ(db->Exec(db->Pool(), "SELECT y FROM both_").ok(), pg);
  EXPECT_EQ(States(*db, ms), std::vector<std::string>{"[1] Ran"});
}

// Unix seconds pass 2^31 in 2038. A database migrated before the widening
// keeps its sessions' times, and afterwards takes later ones on both
// dialects; SQLite's column stays as it was.
TEST_P(MigrateTest, SessionsLastActivityHoldsTimesAfter2038) {
  auto db = testdb::Open(GetParam());
  ASSERT_TRUE(db);
  std::vector<Migration> ms = Embedded();
  ASSERT_EQ(ms.back().Name, "2026_12_16_000000_widen_sessions_last_activity");
  // The widening must be the last file, so that popping it leaves the schema as it stood before
  // it.
  Migration widen = ms.back();
  ms.pop_back();
  ASSERT_OK(Migrate(*db, ms));
  const std::string insert =
      "INSERT INTO sessions (id, payload, last_activity) VALUES (?, '', ?)";
  // 2147483647 is 2^31-1, the largest value a signed 32-bit column takes.
  ASSERT_TRUE(db->Exec(db->Pool(), insert, {"before", int64_t{2147483647}}).ok());

  ms.push_back(widen);
  std::vector<std::string> applied;
  ASSERT_OK(Migrate(*db, ms, &applied));
  EXPECT_EQ(applied, std::vector<std::string>{widen.Name});
  EXPECT_EQ(db->Count(db->Pool(), "SELECT last_activity FROM sessions WHERE id = 'before'")
                .value_or(-1),
            2147483647);
  // 4102444800 exceeds 2^31-1, so it is stored only once the column has been widened.
  auto after = db->Exec(db->Pool(), insert, {"after", int64_t{4102444800}});  // 2100-01-01
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(db->Count(db->Pool(), "SELECT last_activity FROM sessions WHERE id = 'after'")
                .value_or(-1),
            4102444800);
  if (GetParam() == kSqlite) {
    auto type = db->First(db->Pool(),
                          "SELECT type FROM pragma_table_info('sessions') WHERE name = ?",
                          {"last_activity"});
    ASSERT_TRUE(type.ok() && *type);
    EXPECT_EQ((*type)->String("type"), "INTEGER");
  }
}

// Each TEST_P runs once per dialect from testdb::Dialects, named by testdb::DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, MigrateTest, testdb::Dialects(), testdb::DialectName);

}  // namespace
}  // namespace vekplane::dbx
