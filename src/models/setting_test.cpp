// The settings table statements on SQLite and PostgreSQL.

#include "models/setting.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;
using testrecords::CountingExecutor;

class SettingDBTest : public testrecords::RecordsTest {};

// Checks that the first put inserts and a later put updates, and how pluck reads all keys, some
// keys, missing keys and an empty list.
TEST_P(SettingDBTest, PutInsertsThenUpdatesAndPluckReadsNullAsEmpty) {
  clock::ScopedFakeTime fake(At(2026, 10, 15, 8, 0, 0));
  // The first put at 08:00 inserts with both times at 08:00. The second at 09:00 changes only the
  // value and updated_at.
  ASSERT_OK(SettingPut(q_, "panel_name", "First"));
  fake.Set(At(2026, 10, 15, 9, 0, 0));
  ASSERT_OK(SettingPut(q_, "panel_name", "Second"));
  ASSERT_OK(SettingPut(q_, "alerts_enabled", "1"));
  // A raw insert with a NULL value, so pluck can be seen reading it as an empty string.
  ASSERT_TRUE(q_.Exec("INSERT INTO settings (key, value) VALUES ('public_url', NULL)").ok());

  auto row = q_.First("SELECT * FROM settings WHERE key = ?", {"panel_name"});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->String("value"), "Second");
  EXPECT_EQ((*row)->Time("created_at"), At(2026, 10, 15, 8, 0, 0));
  EXPECT_EQ((*row)->Time("updated_at"), At(2026, 10, 15, 9, 0, 0));

  auto all = SettingsPluck(q_);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"alerts_enabled", "1"}, {"panel_name", "Second"}, {"public_url", ""}}));
  // nope has no row, so it is absent from the map rather than mapped to "".
  auto some = SettingsPluck(q_, std::vector<std::string>{"panel_name", "nope"});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (std::map<std::string, std::string>{{"panel_name", "Second"}}));
  // An empty key list returns an empty map and no error.
  auto none = SettingsPluck(q_, std::vector<std::string>{});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, SettingDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
