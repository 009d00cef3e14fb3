// Event log records: the level enumeration, the filtered list with its
// channels loaded in one query, pruning by age and the existence check, on
// SQLite and PostgreSQL.

#include "models/event.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;
using testrecords::CountingExecutor;

// LevelEnum maps the stored integers 1 to 4 onto their levels, and every other value (0, 7 or -1
// here) falls back to kInfo rather than failing.
TEST(EventTest, LevelEnumFallsBackToInfo) {
  const std::pair<int64_t, enums::EventLevel> cases[] = {
      {1, enums::EventLevel::kInfo},  {2, enums::EventLevel::kOK},   {3, enums::EventLevel::kWarn},
      {4, enums::EventLevel::kError}, {0, enums::EventLevel::kInfo}, {7, enums::EventLevel::kInfo},
      {-1, enums::EventLevel::kInfo}};
  for (const auto& [level, want] : cases) {
    Event e;
    e.Level = level;
    EXPECT_EQ(e.LevelEnum(), want) << level;
  }
}

class EventDBTest : public testrecords::RecordsTest {
 protected:
  // Inserts through CreateEvent with the type doubling as the message. It returns 0 after a failed
  // expectation when the create errors or reads nothing back. Events made with the default time
  // all share one timestamp, so the newest-first lists below also expect the later id first among
  // equal times.
  int64_t NewEvent(int64_t level, const std::string& type, std::optional<int64_t> channel,
                   Time at = At(2026, 10, 15, 8, 0, 0)) {
    Attrs a;
    a.Set("level", level)
        .Set("type", type)
        .Set("channel_id", channel)
        .Set("message", type)
        .Set("created_at", at);
    auto e = CreateEvent(q_, a);
    EXPECT_TRUE(e.ok() && e->has_value()) << (e.ok() ? "not found" : e.error().Message());
    return e.ok() && e->has_value() ? (*e)->ID : 0;
  }
};

TEST_P(EventDBTest, ListFiltersNewestFirstWithChannelsInOneQuery) {
  const int64_t ch1 = NewChannel("one");
  const int64_t ch2 = NewChannel("two");
  SoftDelete("channels", ch2);  // events still show a deleted channel
  const int64_t e1 = NewEvent(1, "channel.created", ch1);
  const int64_t e2 = NewEvent(3, "channel.failover", ch2);
  const int64_t e3 = NewEvent(4, "channel.offline", ch1);
  // Level 7 is out of range and has no channel, so it exercises both the NULL channel and the
  // raw-level filter below.
  const int64_t e4 = NewEvent(7, "odd.level", std::nullopt);

  auto list = [&](EventFilters f) {
    auto page = ListEvents(q_, f, 1, 15);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    std::vector<int64_t> ids;
    for (const Event& e : page->Items) ids.push_back(e.ID);
    return ids;
  };
  EXPECT_EQ(list({}), (std::vector<int64_t>{e4, e3, e2, e1}));
  // Zero in either filter field means no filter, the same as leaving it absent.
  EXPECT_EQ(list({0, 0}), (std::vector<int64_t>{e4, e3, e2, e1}));
  EXPECT_EQ(list({ch1, std::nullopt}), (std::vector<int64_t>{e3, e1}));
  // The level filter is a minimum on the stored integer: e4 (level 7, which LevelEnum reads as
  // info) passes a minimum of 3 while e1 (level 1) does not.
  EXPECT_EQ(list({std::nullopt, 3}), (std::vector<int64_t>{e4, e3, e2}));

  CountingExecutor counter = Counter();
  auto page = ListEvents(Through(counter), {}, 1, 15);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(counter.statements, 3);  // count, page, one channel query
  for (const Event& e : page->Items) {
    EXPECT_TRUE(e.ChannelLoaded);
    EXPECT_EQ(e.Channel.has_value(), e.ChannelID.has_value()) << e.ID;
    if (e.Channel) {
      EXPECT_EQ(e.Channel->ID, *e.ChannelID);
    }
  }
  // Index 2 of the newest-first page is e2, whose channel was soft-deleted and is still attached.
  EXPECT_EQ(page->Items[2].Channel->Slug, "two");

  // Failing the channel statement makes the whole list fail instead of returning events with
  // unloaded channels.
  counter.failOn = "FROM channels";
  EXPECT_FALSE(ListEvents(Through(counter), {}, 1, 15).ok());

  // Two default events have no channel ids, so loading runs no statement yet still marks both as
  // loaded.
  std::vector<Event> none(2);
  CountingExecutor quiet = Counter();
  ASSERT_OK(LoadEventChannels(Through(quiet), none));
  EXPECT_EQ(quiet.statements, 0);
  EXPECT_TRUE(none[0].ChannelLoaded && none[1].ChannelLoaded);
}

TEST_P(EventDBTest, PruneKeepsTheCutOffAndExistsMatchesChannel) {
  const int64_t ch = NewChannel("c");
  NewEvent(2, "channel.online", ch, At(2026, 10, 1));
  NewEvent(2, "channel.online", std::nullopt, At(2026, 10, 2));
  NewEvent(2, "channel.offline", ch, At(2026, 10, 3));
  ASSERT_OK(DeleteEventsBefore(q_, At(2026, 10, 2)));
  EXPECT_EQ(CountEvents(q_).value_or(-1), 2);

  EXPECT_TRUE(EventExists(q_, "channel.online", std::nullopt).value_or(false));
  EXPECT_FALSE(EventExists(q_, "channel.online", ch).value_or(true));
  EXPECT_TRUE(EventExists(q_, "channel.offline", ch).value_or(false));
  EXPECT_FALSE(EventExists(q_, "channel.offline", 0).value_or(true));
}

// Runs each TEST_P once per dialect that Dialects() yields, naming each run with DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, EventDBTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
