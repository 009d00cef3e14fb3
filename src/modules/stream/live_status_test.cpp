// The channel status, the dashboard summary and the recordings list over
// the MediaMTX stand-in, with rates measured across two snapshots 10 s
// apart on the fake clock.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <string>
#include <vector>

#include "httpx/validated.h"
#include "modules/stream/attach_channel_status.h"
#include "modules/stream/get_dashboard_summary.h"
#include "modules/stream/list_recordings.h"
#include "modules/stream/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::stream {
namespace {

using std::chrono::seconds;

// Fixture for the stream module's status queries. It builds MediaMTX path items for fake_ and
// advances the fake clock between two listings so the rates come out nonzero.
class LiveStatusTest : public testenv::StreamTest {
 protected:
  struct Counters {
    int64_t in = 0, out = 0;
  };
  // One path item in the shape of MediaMTX's path list. readyTime is set only when online and is
  // null otherwise. The item has `readers` rtspSession readers whose ids are name plus index, and
  // it carries the given byte counters and tracks.
  static Value Path(const std::string& name, bool online, Counters c, int64_t readers = 0,
                    List tracks = {}) {
    List r;
    for (int64_t i = 0; i < readers; ++i) {
      r.push_back(Value(Map{{"type", Value("rtspSession")}, {"id", Value(name + std::to_string(i))}}));
    }
    return Value(Map{{"name", Value(name)},
                     {"ready", Value(online)},
                     {"source", Value(Map{{"type", Value("rtspSession")}})},
                     {"readyTime", online ? Value("2026-03-01T11:00:00Z") : Value()},
                     {"bytesReceived", Value(c.in)},
                     {"bytesSent", Value(c.out)},
                     {"readers", Value(std::move(r))},
                     {"tracks", Value(std::move(tracks))}});
  }
  // Lists `first`, takes a snapshot, then 10 s later lists `second`: the
  // snapshots after that carry the rates between the two.
  void Measure(List first, List second) {
    fake_.SetItems("/v3/paths/list", std::move(first));
    ASSERT_TRUE(stack_->stream->GetServerStatus.Execute().ok());
    time_.Advance(seconds(10));
    // Dropping the cached snapshot makes the next query rebuild from `second`. The counter reading
    // taken by the first snapshot is now 10 s old, and that is the elapsed time behind every rate.
    app_->Cache->Forget("stream:status");
    fake_.SetItems("/v3/paths/list", std::move(second));
  }
  static const ChannelStatusData& Status(const models::Channel& ch) {
    // Throws std::bad_any_cast if no status was attached or it holds another type.
    return std::any_cast<const ChannelStatusData&>(ch.LiveStatus);
  }
  Result<DashboardSummaryData> Dashboard() { return GetDashboardSummaryQuery(stack_->stream.get()).Execute(); }
};
// Runs every TEST_P once per database dialect testdb provides.
INSTANTIATE_TEST_SUITE_P(Dialects, LiveStatusTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

TEST_P(LiveStatusTest, WatermarkedChannelReadsItsOutputPathButTheDashboardItsIngest) {
  models::Channel news = NewChannel(
      "news", models::Attrs().Set("is_enabled", true).Set("watermark_enabled", true).Set("watermark_path", "wm.png"));
  // With a watermark, viewers watch the suffixed output path while ingest stays on live/news.
  ASSERT_EQ(news.ViewerPathName(), "live/news_wm");
  for (const char* s : {"a", "b", "c"}) stack_->tracker->Touch("live/news_wm", std::nullopt, s);
  // Over the 10 s, the ingest received 1,250,000 bytes, which is 1,250,000×8/1000/10 = 1000 kbps,
  // and sent 625,000 bytes (500 kbps). The output sent 2,500,000 bytes (2000 kbps). Its tracks mix
  // a codec object and a bare text, and both are read.
  Measure(List{Path("live/news", true, {0, 0}), Path("live/news_wm", true, {0, 0})},
          List{Path("live/news", true, {1250000, 625000}),
               Path("live/news_wm", true, {0, 2500000}, 1, List{Value(Map{{"codec", Value("H264")}}), Value("AAC")})});

  std::vector<models::Channel> list = {news};
  ASSERT_OK(AttachChannelStatusQuery(stack_->stream.get()).Execute(list));
  const ChannelStatusData& s = Status(list[0]);
  EXPECT_TRUE(s.ServerReachable);
  EXPECT_TRUE(s.Online);
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.IngestOnline);
  EXPECT_EQ(s.OnlineSince, "2026-03-01T11:00:00Z");
  EXPECT_EQ(s.SourceType, "rtspSession");
  EXPECT_EQ(s.Viewers, 4);  // three tracked sessions and one reader of live/news_wm
  EXPECT_EQ(s.InboundKbps, 1000);   // the ingest path's
  EXPECT_EQ(s.OutboundKbps, 2000);  // the watermarked output's
  EXPECT_EQ(s.Tracks, (std::vector<std::string>{"H264", "AAC"}));
  EXPECT_TRUE(s.Renditions.empty());
  EXPECT_TRUE(list[0].ProfilesLoaded);

  Result<DashboardSummaryData> d = Dashboard();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->ChannelsOnline, 1);
  EXPECT_EQ(d->Viewers, 0);  // the ingest path has neither sessions nor readers
  EXPECT_EQ(d->InboundKbps, 1000);
  EXPECT_EQ(d->OutboundKbps, 500);  // the ingest path's, not the output's

  // A session on the ingest path counts for the dashboard. The cached snapshot is dropped first,
  // so the summary is rebuilt.
  stack_->tracker->Touch("live/news", std::nullopt, "z");
  app_->Cache->Forget("stream:status");
  d = Dashboard();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Viewers, 1);
}

TEST_P(LiveStatusTest, RenditionsHighestBitrateFirstAndMissingPaths) {
  models::Channel film = NewChannel("film", models::Attrs().Set("is_enabled", true));
  // With bitrates 1000 and 3000, the renditions come out hd before sd, highest first.
  LinkProfiles(film.ID, {NewProfile("sd", 1000), NewProfile("hd", 3000)});
  stack_->tracker->Touch("live/film", std::nullopt, "v1");
  stack_->tracker->Touch("live/film_hd", std::nullopt, "h1");
  stack_->tracker->Touch("live/film_hd", std::nullopt, "h2");
  // Only the hd rendition is listed; the ingest path is not.
  Measure(List{Path("live/film_hd", true, {0, 0})}, List{Path("live/film_hd", true, {250000, 0}, 1)});

  ASSERT_OK(AttachChannelStatusQuery(stack_->stream.get()).One(film));
  const ChannelStatusData& s = Status(film);
  // live/film is not in the listing, so the ingest reads offline with zero rates and no tracks.
  EXPECT_FALSE(s.Online);
  EXPECT_FALSE(s.Available);
  EXPECT_FALSE(s.IngestOnline);
  EXPECT_FALSE(s.OnlineSince.has_value());
  EXPECT_TRUE(s.Tracks.empty());
  EXPECT_EQ(s.InboundKbps, 0);
  EXPECT_EQ(s.OutboundKbps, 0);
  EXPECT_EQ(s.Viewers, 1);  // the tracked session alone
  EXPECT_EQ(s.Renditions.Keys(), (std::vector<std::string>{"hd", "sd"}));
  // Readers 3 is two tracked sessions on live/film_hd plus its one listed reader. 250,000 bytes in
  // over 10 s is 200 kbps.
  EXPECT_EQ(*s.Renditions.Get("hd"), Value(Obj({"online", true, "readers", 3, "inbound_kbps", 200})));
  // The sd rendition's path is absent from the listing, so it reads offline with zeros.
  EXPECT_EQ(*s.Renditions.Get("sd"), Value(Obj({"online", false, "readers", 0, "inbound_kbps", 0})));
}

TEST_P(LiveStatusTest, DashboardWithMediaMtxDown) {
  NewChannel("news", models::Attrs().Set("is_enabled", true));
  NewChannel("sport", models::Attrs().Set("is_enabled", true));
  NewChannel("off", models::Attrs().Set("is_enabled", false));
  stack_->tracker->Touch("live/news", std::nullopt, "a");
  stack_->tracker->Touch("live/off", std::nullopt, "b");  // disabled: not counted
  models::Attrs token;
  token.Set("name", "t").Set("token", "tok-1").Set("is_active", true);
  ASSERT_TRUE(app_->Q.Insert("access_tokens", token).ok());
  models::Attrs inactive;
  inactive.Set("name", "u").Set("token", "tok-2").Set("is_active", false);
  ASSERT_TRUE(app_->Q.Insert("access_tokens", inactive).ok());
  // A 503 from the info endpoint marks the server unreachable, and its message becomes
  // ServerError; the summary itself still succeeds.
  fake_.Fail("/v3/info", 503);

  Result<DashboardSummaryData> d = Dashboard();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_FALSE(d->ServerReachable);
  EXPECT_EQ(d->ServerError, "HTTP request returned status code 503");
  EXPECT_FALSE(d->ServerVersion.has_value());
  // These totals come from the database: three channels, two of them enabled.
  EXPECT_EQ(d->ChannelsTotal, 3);
  EXPECT_EQ(d->ChannelsEnabled, 2);
  EXPECT_EQ(d->ChannelsOnline, 0);
  // Only the enabled channel's tracked session counts, since no readers are listed while MediaMTX
  // is down.
  EXPECT_EQ(d->Viewers, 1);
  EXPECT_EQ(d->InboundKbps, 0);
  EXPECT_EQ(d->OutboundKbps, 0);
  EXPECT_EQ(d->AccessTokensActive, 1);
  EXPECT_TRUE(d->Traffic.empty());  // no provider set

  // A failing provider leaves the totals out, the rest stands.
  struct Failing : TrafficTotalsProvider {
    Result<Object> Execute() override { return Error("totals unavailable"); }
  } failing;
  // This is a raw non-owning pointer to a local, and it is reset before `failing` goes out of
  // scope.
  stack_->stream->TrafficTotals = &failing;
  d = Dashboard();
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Traffic.empty());
  stack_->stream->TrafficTotals = nullptr;

  // The channel status is no error either: every path reads offline.
  Result<std::vector<models::Channel>> all = models::AllChannels(app_->Q);
  ASSERT_TRUE(all.ok());
  ASSERT_OK(AttachChannelStatusQuery(stack_->stream.get()).Execute(*all));
  EXPECT_FALSE(Status((*all)[0]).ServerReachable);
  // Viewer counts still come from the tracker when MediaMTX is unreachable.
  EXPECT_EQ(Status((*all)[0]).Viewers, 1);
}

TEST_P(LiveStatusTest, RecordingsOnlyWithDvr) {
  fake_.SetRecordings("live/news", List{Value(Map{{"start", Value("2026-03-01T10:00:00Z")},
                                                  {"duration", Value(60.5)},
                                                  {"url", Value("http://x/get?path=live/news")}}),
                                        Value(Map{{"start", Value("2026-03-01T11:00:00Z")},
                                                  {"duration", Value(30.0)},
                                                  {"url", Value("http://x/2")}})});
  models::Channel news = NewChannel("news", models::Attrs().Set("is_enabled", true));
  ListRecordingsQuery q(stack_->stream.get());
  Result<std::vector<services::Recording>> none = q.Execute(news, {});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // With DVR off, the query answers without any request to the playback server's list endpoint.
  EXPECT_TRUE(fake_.RequestsTo("/list").empty());

  news.DvrEnabled = true;
  Result<std::vector<services::Recording>> all = q.Execute(news, {});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Start, "2026-03-01T10:00:00Z");
  EXPECT_DOUBLE_EQ((*all)[0].Duration, 60.5);

  // The start bound goes out URL-encoded (':' as %3A, '+' as %2B), and fake_ returns only the
  // 11:00 recording.
  Result<std::vector<services::Recording>> later =
      q.Execute(news, RecordingListData{"2026-03-01T10:30:00+00:00", std::nullopt});
  ASSERT_TRUE(later.ok()) << later.error().Message();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].URL, "http://x/2");
  std::vector<fakes::LoggedRequest> sent = fake_.RequestsTo("/list");
  // There are two requests, both from the DVR-on calls above; the DVR-off call sent none.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].query, "path=live%2Fnews&start=2026-03-01T10%3A30%3A00%2B00%3A00");

  fake_.Fail("/list", 500);
  // A 500 from the list endpoint comes back as an error, not as an empty list.
  EXPECT_FALSE(q.Execute(news, {}).ok());
}

TEST(RecordingListDataTest, ReadsTheWindow) {
  struct Case {
    Value start, end;
    std::optional<std::string> wantStart, wantEnd;
  };
  // A date alone becomes midnight UTC, and the +02:00 offset shifts to 08:00 UTC. A text ParseDate
  // rejects leaves the bound absent, and so does a number. A space-separated date and time gets
  // zero seconds.
  const std::vector<Case> cases = {
      {Value("2026-03-01"), Value("2026-03-01T10:00:00+02:00"), "2026-03-01T00:00:00+00:00",
       "2026-03-01T08:00:00+00:00"},
      {Value("not a date"), Value(), std::nullopt, std::nullopt},
      {Value("2026-03-01 12:30"), Value(42), "2026-03-01T12:30:00+00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    httpx::Validated v;
    v.Set("start", c.start);
    // A null end is never Set, so the unset-key branch of the bound reader is exercised too.
    if (!c.end.is_null()) v.Set("end", c.end);
    RecordingListData d = RecordingListDataFromAdmin(v);
    EXPECT_EQ(d.Start, c.wantStart);
    EXPECT_EQ(d.End, c.wantEnd);
  }
  EXPECT_FALSE(RecordingListDataFromAdmin(httpx::Validated()).Start.has_value());
}

}  // namespace
}  // namespace vekplane::modules::stream
