/*
 * Exercises RecordStatsSampleAction end to end over both database dialects: each test sets what
 * the fake MediaMTX lists through SetPaths, moves the fake clock on by 15 s between ticks, runs a
 * tick, then checks the stored sample rows, the recorded events, the texts the Telegram receiver
 * saw and the cache entries. TickTest only adds readers of those outcomes to StatsTest; channels,
 * profiles, settings and the /proc fixture come from testenv.
 */
#include "modules/stats/record_stats_sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "models/event.h"
#include "models/stats_sample.h"
#include "modules/stats/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::stats {
namespace {

using std::chrono::seconds;

class TickTest : public testenv::StatsTest {
 protected:
  std::vector<models::Event> Events() {
    // Only the first page of 100 events is read, more than any test here records; the page lists
    // the newest first, hence the reversal below.
    Result<models::Page<models::Event>> page = models::ListEvents(app_->Q, {}, 1, 100);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    if (!page.ok()) return {};
    std::vector<models::Event> out = page->Items;
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  int64_t Count(const models::Channel& ch) {
    Result<int64_t> n = models::CountChannelStatsSamples(app_->Q, ch.ID);
    EXPECT_TRUE(n.ok());
    // Returning -1 on a failed count keeps a query error from matching any expected count, 0
    // included.
    return n.value_or(-1);
  }
  int64_t CountGlobal() {
    Result<int64_t> n = models::CountGlobalStatsSamples(app_->Q);
    EXPECT_TRUE(n.ok());
    return n.value_or(-1);
  }
  models::StatsSample MustTick() {
    Result<std::optional<models::StatsSample>> s = Tick();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE(s.ok() && s->has_value()) << "no sample stored";
    // On failure a default sample is returned so the test goes on, the expectations above having
    // already marked it failed.
    return s.ok() && s->has_value() ? **s : models::StatsSample{};
  }
};
// Runs every TEST_P of TickTest once per dialect that dbx::testdb::Dialects() yields, each on its
// own freshly migrated App built in SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, TickTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

TEST_P(TickTest, FirstTickStoresRowsThenTransitionsAreRecorded) {
  EnableAlerts();
  models::Channel news = NewChannel("news", models::Attrs().Set("name", "News"));
  models::Channel tom = NewChannel("tom", models::Attrs().Set("name", "Tom & Jerry"));
  models::Channel off = NewChannel("off", models::Attrs().Set("is_enabled", false));
  // First snapshot: tom brings in 1000 inbound bytes and HLS egress is 900000; off is live but
  // disabled, so it gets no row and does not count towards ChannelsOnline.
  SetPaths(List{PathItem("live/news", false), PathItem("live/tom", true, 1000), PathItem("live/off", true)},
           900000);

  models::StatsSample first = MustTick();
  EXPECT_FALSE(first.ChannelID.has_value());
  EXPECT_EQ(first.SampledAt, testenv::T0());
  EXPECT_EQ(first.ChannelsOnline, 1);
  // Traffic is 0 and 0 because no earlier counters are cached yet; the counters of this tick are
  // stored for the next one.
  EXPECT_EQ(first.IngressBytes, 0);
  EXPECT_EQ(first.EgressBytes, 0);
  EXPECT_FALSE(first.CpuPercent.has_value());  // no earlier CPU reading
  ASSERT_TRUE(first.MemoryPercent.has_value());
  // From the meminfo fixture: (1000 - 250) / 1000 kB gives 75 %.
  EXPECT_DOUBLE_EQ(*first.MemoryPercent, 75.0);
  EXPECT_EQ(Count(news), 1);
  EXPECT_EQ(Count(tom), 1);
  EXPECT_EQ(Count(off), 0);
  // The first tick only stores the online map, so it yields neither events nor alerts.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(TelegramTexts().empty());

  // Between the ticks: News comes up, Tom & Jerry goes down, and a channel
  // enabled meanwhile is live without having been seen before. The egress
  // counter fell (MediaMTX restarted): the delta is the new counter.
  time_.Advance(seconds(15));
  // Created after the first tick, late is absent from the stored map, so coming up live records no
  // event: only two events follow.
  models::Channel late = NewChannel("late");
  SetPaths(List{PathItem("live/news", true, 3000), PathItem("live/tom", false), PathItem("live/late", true)},
           100000);
  models::StatsSample second = MustTick();
  EXPECT_EQ(second.ChannelsOnline, 2);
  // The listed inbound bytes went from 1000 to 3000, a delta of 2000; egress fell from 900000 to
  // 100000, so its delta is the new counter itself.
  EXPECT_EQ(second.IngressBytes, 2000);
  EXPECT_EQ(second.EgressBytes, 100000);
  EXPECT_EQ(Count(late), 1);

  std::vector<models::Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  // channel.online is stored at level 2 and channel.offline at level 4, each with the raw channel
  // name in the message and the channel's ID.
  EXPECT_EQ(events[0].Type, "channel.online");
  EXPECT_EQ(events[0].Level, 2);
  EXPECT_EQ(events[0].Message, "News is live");
  EXPECT_EQ(events[0].ChannelID, news.ID);
  EXPECT_EQ(events[1].Type, "channel.offline");
  EXPECT_EQ(events[1].Level, 4);
  EXPECT_EQ(events[1].Message, "Tom & Jerry went offline");
  EXPECT_EQ(events[1].ChannelID, tom.ID);
  // The alert texts put the name in bold and escape it for HTML, "&" becoming "&amp;", while the
  // event messages keep it as it is.
  EXPECT_EQ(TelegramTexts(), (std::vector<std::string>{"\U0001F7E2 <b>News</b> is live again",
                                                       "\U0001F534 <b>Tom &amp; Jerry</b> went offline"}));

  // Nothing changed: no further event.
  time_.Advance(seconds(15));
  SetPaths(List{PathItem("live/news", true, 3000), PathItem("live/tom", false), PathItem("live/late", true)});
  MustTick();
  EXPECT_EQ(Events().size(), 2u);
}

TEST_P(TickTest, AlertsFollowTheirSwitches) {
  models::Channel news = NewChannel("news");
  models::Channel sport = NewChannel("sport");
  // Each flip swaps the two channels' states, so every call makes two transitions, one online and
  // one offline.
  auto flip = [&](bool newsOnline) {
    time_.Advance(seconds(15));
    SetPaths(List{PathItem("live/news", newsOnline), PathItem("live/sport", !newsOnline)});
    MustTick();
  };
  SetPaths(List{PathItem("live/news", true), PathItem("live/sport", false)});
  MustTick();

  flip(false);  // alerts off: events only
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_TRUE(TelegramTexts().empty());

  EnableAlerts();
  // Switching alert_on_offline off silences only the offline alert; events are still recorded for
  // both channels.
  ASSERT_OK(stack_->settings->Put(Obj({"alert_on_offline", false})));
  flip(true);  // news live (alerted), sport offline (switched off)
  EXPECT_EQ(Events().size(), 4u);
  EXPECT_EQ(TelegramTexts(), std::vector<std::string>{"\U0001F7E2 <b>news</b> is live again"});

  ASSERT_OK(stack_->settings->Put(Obj({"telegram_chat_id", ""})));  // not configured
  flip(false);
  EXPECT_EQ(Events().size(), 6u);
  // Events keep coming while no alert goes out: the count stays at the single text from the
  // earlier flip.
  EXPECT_EQ(TelegramTexts().size(), 1u);
}

TEST_P(TickTest, UnreachableServerStoresNothing) {
  models::Channel news = NewChannel("news");
  // Counters of this reachable tick: ingress 500, egress 700.
  SetPaths(List{PathItem("live/news", true, 500)}, 700);
  MustTick();
  std::optional<std::string> onlineMap = app_->Cache->GetJSON("stream:online-map");
  std::optional<std::string> traffic = app_->Cache->GetJSON("stream:traffic:last");
  ASSERT_TRUE(onlineMap && traffic);

  time_.Advance(seconds(15));
  // A failing /v3/info is enough for the tick to see MediaMTX as unreachable, although the path
  // list still answers.
  fake_.Fail("/v3/info", 500);
  SetPaths(List{PathItem("live/news", false)});
  Result<std::optional<models::StatsSample>> down = Tick();
  ASSERT_TRUE(down.ok()) << down.error().Message();
  // Unreachable: an empty result without error, no new rows, the cache entries exactly as before
  // and no offline event although the path went down.
  EXPECT_FALSE(down->has_value());
  EXPECT_EQ(CountGlobal(), 1);
  EXPECT_EQ(Count(news), 1);
  EXPECT_EQ(app_->Cache->GetJSON("stream:online-map"), onlineMap);
  EXPECT_EQ(app_->Cache->GetJSON("stream:traffic:last"), traffic);
  EXPECT_TRUE(Events().empty());

  // Back up: measured against the last reachable tick.
  time_.Advance(seconds(15));
  fake_.ClearFaults();
  SetPaths(List{PathItem("live/news", false, 800)}, 1000);
  models::StatsSample back = MustTick();
  // Measured from the counters cached at the first tick, not the failed one: 800 - 500 and 1000 -
  // 700 give 300 each.
  EXPECT_EQ(back.IngressBytes, 300);
  EXPECT_EQ(back.EgressBytes, 300);
  // The offline transition is found against the map of the first tick, which the unreachable tick
  // left untouched.
  std::vector<models::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "channel.offline");
}

TEST_P(TickTest, FailedInsertRollsBackEveryRowButEventsStay) {
  EnableAlerts();
  models::Channel news = NewChannel("news");
  models::Channel sport = NewChannel("sport");
  SetPaths(List{PathItem("live/news", true), PathItem("live/sport", true)});
  MustTick();

  // The global row, inserted after the channel rows, is refused.
  if (GetParam() == dbx::kPgsql) {
    // PostgreSQL needs a trigger function; the trigger below calls it for each inserted row, and
    // it raises on a row with no channel.
    ASSERT_TRUE(app_->Q.Exec("CREATE FUNCTION refuse_global() RETURNS trigger AS $$ BEGIN "
                             "IF NEW.channel_id IS NULL THEN RAISE EXCEPTION 'refused'; END IF; "
                             "RETURN NEW; END $$ LANGUAGE plpgsql")
                    .ok());
    ASSERT_TRUE(app_->Q.Exec("CREATE TRIGGER refuse_global BEFORE INSERT ON stats_samples "
                             "FOR EACH ROW EXECUTE FUNCTION refuse_global()")
                    .ok());
  } else {
    // The other dialect's form: the WHEN clause limits the trigger to global rows and RAISE(ABORT,
    // ...) fails their insert.
    ASSERT_TRUE(app_->Q.Exec("CREATE TRIGGER refuse_global BEFORE INSERT ON stats_samples "
                             "WHEN NEW.channel_id IS NULL BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
  }
  time_.Advance(seconds(15));
  SetPaths(List{PathItem("live/news", false), PathItem("live/sport", true)});
  Result<std::optional<models::StatsSample>> failed = Tick();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("refused"), std::string::npos) << failed.error().Message();
  // The channel rows of the failed tick went in before the refused global row, yet none remain:
  // the whole transaction was rolled back.
  EXPECT_EQ(Count(news), 1);
  EXPECT_EQ(Count(sport), 1);
  EXPECT_EQ(CountGlobal(), 1);

  // The event and the alert were written before the transaction and outlive the rollback.
  std::vector<models::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "news went offline");
  EXPECT_EQ(TelegramTexts(), std::vector<std::string>{"\U0001F534 <b>news</b> went offline"});
  // The map moved on too: the same state at the next tick is no transition.
  Map stored;
  ASSERT_TRUE(app_->Cache->Get("stream:online-map", &stored));
  // The map is keyed by the channel ID as text and already holds the state of the failed tick.
  EXPECT_EQ(stored.at(std::to_string(news.ID)), Value(false));
}

TEST_P(TickTest, ViewersAddTrackedRenditionSessions) {
  models::Channel film = NewChannel("film");
  LinkProfiles(film.ID, {NewProfile("hd", 3000), NewProfile("sd", 1000)});
  // Tracked sessions: 2 on the hd rendition, 3 on sd and 4 on the viewer path itself.
  for (const char* s : {"a", "b"}) stack_->tracker->Touch("live/film_hd", std::nullopt, s);
  for (const char* s : {"c", "d", "e"}) stack_->tracker->Touch("live/film_sd", std::nullopt, s);
  for (const char* s : {"f", "g", "h", "i"}) stack_->tracker->Touch("live/film", std::nullopt, s);
  auto reader = [](const char* id) { return Value(Map{{"type", Value("rtspSession")}, {"id", Value(id)}}); };
  // The rendition's own readers are not viewers of the channel.
  SetPaths(List{PathItem("live/film", true, 0, List{reader("r1")}),
                PathItem("live/film_hd", true, 0, List{reader("r2"), reader("r3")})});

  models::StatsSample global = MustTick();
  Result<std::vector<models::StatsSample>> rows = models::StatsSamplesSince(app_->Q, film.ID, testenv::T0());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // 4 tracked sessions plus reader r1 on live/film, plus 2 tracked on hd and 3 on sd, make 10; r2
  // and r3 read the hd rendition and are left out.
  EXPECT_EQ((*rows)[0].Viewers, 10);
  EXPECT_EQ((*rows)[0].ChannelsOnline, 1);
  // The host figures belong to the global row only.
  EXPECT_FALSE((*rows)[0].CpuPercent.has_value());
  // The global row sums the channel rows, and film is the only one.
  EXPECT_EQ(global.Viewers, 10);
}

TEST_P(TickTest, RunsTheFailoverEvaluation) {
  // A relay channel (source_type 2) with a backup URL and failover on, whose path is offline at
  // the first tick.
  models::Channel relay = NewChannel("relay", models::Attrs()
                                                  .Set("source_type", 2)
                                                  .Set("source_url", "rtsp://primary.example/a")
                                                  .Set("backup_source_url", "rtsp://backup.example/a")
                                                  .Set("failover_enabled", true));
  SetPaths(List{PathItem("live/relay", false)});
  MustTick();
  Result<std::optional<models::Channel>> after = models::FindChannel(app_->Q, relay.ID);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->SourceFailedSince, testenv::T0());  // the timer the evaluation starts
}

TEST_P(TickTest, NoEnabledChannelStillStoresTheGlobalRow) {
  // The only channel is disabled, even though its path is live in the snapshot.
  NewChannel("off", models::Attrs().Set("is_enabled", false));
  SetPaths(List{PathItem("live/off", true)});
  models::StatsSample global = MustTick();
  EXPECT_EQ(global.ChannelsOnline, 0);
  EXPECT_EQ(global.Viewers, 0);
  EXPECT_EQ(CountGlobal(), 1);
  // The single row in the whole table is the global one: the disabled channel got none.
  Result<std::vector<dbx::Row>> all = app_->Q.Rows("SELECT id FROM stats_samples");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace vekplane::modules::stats
