#include "dbx/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "dbx/dbx.h"
#include "dbx/row.h"

namespace vekplane::dbx {
namespace {

Time At(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns = 0) {
  base::Civil c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nanosecond = ns;
  return Time::FromCivil(c);
}

TEST(ConvertersTest, AsInt64) {
  struct Case {
    SQLValue in;
    int64_t want;
  } cases[] = {
      {SQLValue(), 0},
      {int64_t{-7}, -7},
      {3.9, 3},
      {-3.9, -3},
      {true, 1},
      {false, 0},
      {" 42 ", 42},
      {"4.2", 0},
      {"x", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {Bytes{"17"}, 17},
      {At(2026, 1, 1, 0, 0, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AsInt64(c.in), c.want) << AsString(c.in);
}

TEST(ConvertersTest, AsBool) {
  struct Case {
    SQLValue in;
    bool want;
  } cases[] = {
      {true, true},        {false, false},  {"t", true},   {"true", true},      {"1", true},
      {"yes", false},      {"TRUE", false}, {" 1", false}, {"2", false},        {int64_t{2}, true},
      {int64_t{0}, false}, {0.5, false},    {1.5, true},   {SQLValue(), false}, {Bytes{"t"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(AsBool(c.in), c.want) << AsString(c.in);
}

TEST(ConvertersTest, AsString) {
  struct Case {
    SQLValue in;
    std::string want;
  } cases[] = {
      {SQLValue(), ""},
      {true, "1"},
      {false, "0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {int64_t{-12}, "-12"},
      {Bytes{"raw"}, "raw"},
      {"text", "text"},
      {At(2026, 10, 15, 8, 30, 0, 750000000), "2026-10-15 08:30:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(AsString(c.in), c.want);
}

TEST(ConvertersTest, AsFloatAndAsTime) {
  EXPECT_EQ(AsFloat(int64_t{3}), 3.0);
  EXPECT_EQ(AsFloat(" 2.5 "), 2.5);
  EXPECT_EQ(AsFloat(Bytes{"12.5"}), 12.5);
  EXPECT_EQ(AsFloat("x"), std::nullopt);
  EXPECT_EQ(AsFloat(true), std::nullopt);
  EXPECT_EQ(AsFloat(SQLValue()), std::nullopt);

  Time t = At(2026, 10, 15, 8, 30, 0);
  EXPECT_EQ(AsTime(t), t);
  EXPECT_EQ(AsTime("2026-10-15 08:30:00"), t);
  EXPECT_EQ(AsTime(int64_t{5}), std::nullopt);
  EXPECT_EQ(AsTime(SQLValue()), std::nullopt);
}

TEST(ConvertersTest, FormatTimeDropsFractionAndZone) {
  // 10:30:00.75 at +02:00.
  base::Civil c{2026, 10, 15, 10, 30, 0, 750000000};
  EXPECT_EQ(FormatTime(Time::FromCivil(c, 2 * 3600)), "2026-10-15 08:30:00");
  EXPECT_EQ(FormatTime(At(2026, 1, 2, 3, 4, 5, 999999999)), "2026-01-02 03:04:05");
}

TEST(ParseTimeTest, Forms) {
  struct Case {
    std::string in;
    std::optional<Time> want;
  } cases[] = {
      {"2026-10-15 08:30:00", At(2026, 10, 15, 8, 30, 0)},
      {"2026-10-15 08:30:00.123456", At(2026, 10, 15, 8, 30, 0, 123456000)},
      {"2026-10-15T10:30:00+02:00", At(2026, 10, 15, 8, 30, 0)},
      {"2026-10-15T08:30:00.5Z", At(2026, 10, 15, 8, 30, 0, 500000000)},
      {"2026-10-15 06:30:00-02:00", At(2026, 10, 15, 8, 30, 0)},
      {"2026-10-15 08:30:00.25Z", At(2026, 10, 15, 8, 30, 0, 250000000)},
      {"2026-10-15", At(2026, 10, 15, 0, 0, 0)},
      {"  2026-10-15 08:30:00\n", At(2026, 10, 15, 8, 30, 0)},
      {"15/10/2026", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"2026-10-15T08:30:00", std::nullopt},  // RFC 3339 needs its zone
      {"2026-10-15T08:30:00+0200", std::nullopt},
      {"2026-02-30 00:00:00", std::nullopt},
      {"2026-10-15 24:00:00", std::nullopt},
      {"2026-10-15 08:30", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTime(c.in), c.want) << c.in;
}

TEST(NormalizeArgsTest, PerDialect) {
  Time t = At(2026, 10, 15, 8, 30, 0, 5);
  Args in = {true,
             false,
             std::optional<bool>(),
             std::optional<std::string>(),
             std::optional<std::string>("x"),
             std::optional<Time>(t),
             t,
             int64_t{7},
             "s",
             SQLValue(),
             1.5};
  Args sqlite = NormalizeArgs(kSqlite, in);
  Args want_sqlite = {int64_t{1},
                      int64_t{0},
                      SQLValue(),
                      SQLValue(),
                      "x",
                      "2026-10-15 08:30:00",
                      "2026-10-15 08:30:00",
                      int64_t{7},
                      "s",
                      SQLValue(),
                      1.5};
  EXPECT_EQ(sqlite, want_sqlite);
  Args pg = NormalizeArgs(kPgsql, in);
  Args want_pg = {
      true,       false, SQLValue(), SQLValue(), "x", "2026-10-15 08:30:00", "2026-10-15 08:30:00",
      int64_t{7}, "s",   SQLValue(), 1.5};
  EXPECT_EQ(pg, want_pg);
}

TEST(SQLValueTest, LiteralsPickTheirKind) {
  EXPECT_EQ(SQLValue(0).kind(), SQLValue::Kind::kInt);
  EXPECT_EQ(SQLValue(1u).kind(), SQLValue::Kind::kInt);
  EXPECT_EQ(SQLValue(true).kind(), SQLValue::Kind::kBool);
  EXPECT_EQ(SQLValue("x").kind(), SQLValue::Kind::kText);
  EXPECT_EQ(SQLValue(static_cast<const char*>(nullptr)).kind(), SQLValue::Kind::kNull);
  EXPECT_EQ(SQLValue(std::optional<int>(3)), SQLValue(3));
  EXPECT_TRUE(SQLValue(std::optional<int>()).is_null());
}

TEST(RowTest, ReadersAndMissingColumns) {
  auto cols = std::make_shared<Row::Columns>(Row::Columns{"id", "name", "flag", "id"});
  Row r(cols, {int64_t{1}, "n", "t", int64_t{2}});
  EXPECT_EQ(r.Int64("id"), 2);  // the later of two equal names wins
  EXPECT_EQ(r.String("name"), "n");
  EXPECT_TRUE(r.Bool("flag"));
  EXPECT_TRUE(r.IsNull("missing"));
  EXPECT_EQ(r.NullString("missing"), std::nullopt);
  EXPECT_EQ(r.NullInt("name"), 0);
  EXPECT_EQ(r.NullInt64("id"), 2);
  EXPECT_EQ(r.Float("missing"), std::nullopt);
  Row copy = r;
  copy.Set("extra", 5);
  EXPECT_EQ(copy.Int("extra"), 5);
  EXPECT_FALSE(r.Has("extra"));  // the shared column list is not changed
}

TEST(PostgresURLTest, BuiltFromFields) {
  Options o;
  o.Connection = "pgsql";
  o.Database = "laravel";
  o.Host = "127.0.0.1";
  o.Port = "5432";
  o.Username = "root";
  o.SSLMode = "prefer";
  EXPECT_EQ(PostgresURL(o), "postgres://root:@127.0.0.1:5432/laravel?sslmode=prefer");
  o.Username = "a@b";
  o.Password = "p:w/d?";
  o.Database = "my db";
  o.SSLMode = "";
  EXPECT_EQ(PostgresURL(o), "postgres://a%40b:p%3Aw%2Fd%3F@127.0.0.1:5432/my%20db");
  o.URL = "postgres://given";
  EXPECT_EQ(PostgresURL(o), "postgres://given");
}

TEST(RebindTest, NumbersQuestionMarksForPostgresOnly) {
  Options pg;
  pg.Connection = "pgsql";
  pg.URL = "postgres://nobody@127.0.0.1:1/none";  // opening does not connect
  auto p = Open(pg);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Rebind("a = ? AND b IN (?, ?)"), "a = $1 AND b IN ($2, $3)");
  auto s = OpenSqlite(":memory:");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Rebind("a = ? AND b IN (?, ?)"), "a = ? AND b IN (?, ?)");
}

TEST(OpenTest, MalformedPostgresURLFailsWithoutLeakingIt) {
  Options pg;
  pg.Connection = "pgsql";
  pg.URL = "postgres://user:s3cret@host:port:junk/db?bad";
  auto db = Open(pg);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vekplane::dbx
