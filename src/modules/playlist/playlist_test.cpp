// The four playlists byte for byte, over the real schema on both dialects
// and the MediaMTX stand-in (source rates and recordings), with the clock
// held by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dbx/testdb.h"
#include "models/access_token.h"
#include "models/testrecords.h"
#include "modules/playlist/lines.h"
#include "modules/playlist/module.h"
#include "modules/stream/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::playlist {
namespace {

using namespace std::chrono_literals;

// Fixture for the four playlist texts, run once per database dialect. Playlists are compared byte
// for byte, and the test controls the clock through time_.
class PlaylistTest : public stream::testenv::StreamTest {
 protected:
  stream::testenv::Env Environment() override { return {{"STREAM_PUBLIC_URL", "https://tv.example"}}; }

  void SetUp() override {
    stream::testenv::StreamTest::SetUp();
    ASSERT_NE(app_, nullptr);
    // The playlist module sits over the test app and the stack's stream module. The master
    // playlist reads source rates from that stream module.
    playlist_ = New(app_.get(), stack_->stream.get());
  }

  // Inserts a transcode profile. Width and height are set only when given, so the profile's
  // resolution must be derived from the other side or left out.
  int64_t Profile(const std::string& name, const std::string& suffix, int64_t video, int64_t audio,
                  std::optional<int64_t> width, std::optional<int64_t> height) {
    models::Attrs a;
    a.Set("name", name).Set("suffix", suffix).Set("video_bitrate_kbps", video).Set("audio_bitrate_kbps", audio);
    if (width) a.Set("width", *width);
    if (height) a.Set("height", *height);
    Result<int64_t> id = app_->Q.Insert("transcode_profiles", a);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.value_or(0);
  }
  // Each channel is linked through its own bouquet_channel row. An empty list gives an empty
  // bouquet.
  int64_t Bouquet(const std::string& name, const std::vector<int64_t>& channels) {
    models::Attrs a;
    a.Set("name", name);
    Result<int64_t> id = app_->Q.Insert("bouquets", a);
    EXPECT_TRUE(id.ok());
    for (int64_t c : channels) {
      EXPECT_TRUE(app_->Q.Exec("INSERT INTO bouquet_channel (bouquet_id, channel_id) VALUES (?, ?)", {*id, c}).ok());
    }
    return id.value_or(0);
  }
  // Creates a token named "line <text>" and binds it to the given bouquets. An empty list leaves
  // it with none, which the M3U treats as every enabled channel.
  models::AccessToken Token(const std::string& text, const std::vector<int64_t>& bouquets) {
    models::Attrs a;
    a.Set("name", "line " + text).Set("token", text);
    Result<std::optional<models::AccessToken>> t = models::CreateAccessToken(app_->Q, a);
    EXPECT_TRUE(t.ok() && t->has_value());
    EXPECT_OK(models::SyncAccessTokenBouquets(app_->Q, (*t)->ID, bouquets));
    return **t;
  }
  // The viewer path's inbound counter reads `kbps` over the 10 s after the
  // first snapshot.
  void SourceRate(const std::string& path, int64_t kbps) {
    // Replaces the fake's path list with the one ready path, with only bytesReceived varying.
    auto set = [&](double bytes) {
      fake_.SetItems("/v3/paths/list", {Map{{"name", Value(path)},
                                             {"ready", Value(true)},
                                             {"bytesReceived", Value(bytes)},
                                             {"bytesSent", Value(0.0)}}});
    };
    set(1000);
    // The first status snapshot holds 1000 bytes. Ten seconds later the counter has grown by
    // kbps*1000/8*10 bytes. For 3500 kbps that is 4,375,000 bytes over 10 s, which is 3,500,000
    // bit/s.
    ASSERT_TRUE(stack_->stream->GetServerStatus.Execute().ok());
    time_.Advance(10s);
    set(1000 + static_cast<double>(kbps) * 1000 / 8 * 10);
  }
  // Returns "" on any failure, so the EXPECT_EQ that follows still prints the difference.
  std::string Master(int64_t channel) {
    Result<std::optional<models::Channel>> c = models::FindChannel(app_->Q, channel);
    EXPECT_TRUE(c.ok() && c->has_value());
    Result<std::string> text = playlist_->BuildMasterPlaylist.Execute(**c);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.value_or("");
  }

  std::unique_ptr<Module> playlist_;
};

TEST_P(PlaylistTest, MasterNumbersOrderAndSource) {
  models::Channel news = NewChannel("news");
  // The names carry a double quote and a CR LF. "Default" has video 0, "Small" only a width,
  // "Tiny" no dimensions.
  LinkProfiles(news.ID, {Profile("HD \"720\"", "hd", 2000, 128, std::nullopt, 720),
                         Profile("Default", "def", 0, 128, std::nullopt, 480),
                         Profile("Small", "sm", 1000, 0, 426, std::nullopt),
                         Profile("Tiny\r\nx", "tn", 500, 0, std::nullopt, std::nullopt)});
  // A 3.5 Mbit/s source on the channel's ingest path.
  SourceRate("live/news", 3500);
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  // Renditions come in ascending bandwidth, computed as (video+audio)*1000*1.1. For example,
  // (2000+128)*1000*1.1 = 2340800, and video 0 gives 6000000. Height 720 alone gives 1280x720 and
  // width 426 alone gives 426x240. NAME drops the quotes, and CR and LF each become a space.
  const std::string renditions =
      "#EXT-X-STREAM-INF:BANDWIDTH=550000,NAME=\"Tiny  x\"\n../news_tn/main_stream.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1100000,RESOLUTION=426x240,NAME=\"Small\"\n../news_sm/main_stream.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2340800,RESOLUTION=1280x720,NAME=\"HD 720\"\n../news_hd/main_stream.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=854x480,NAME=\"Default\"\n../news_def/main_stream.m3u8\n";
  // Source comes last, at the measured 3,500,000 bit/s times 1.2, which is 4,200,000.
  EXPECT_EQ(Master(news.ID),
            head + renditions + "#EXT-X-STREAM-INF:BANDWIDTH=4200000,NAME=\"Source\"\n../news/main_stream.m3u8\n");

  // Within the status entry's life the source comes from the cache.
  fake_.ClearRequests();
  // A second build within the status entry's life must not query the path list again.
  Master(news.ID);
  EXPECT_TRUE(fake_.RequestsTo("/v3/paths/list").empty());

  // A stopped source, and then MediaMTX failing, give the default.
  const std::string fallback = "#EXT-X-STREAM-INF:BANDWIDTH=6000000,NAME=\"Source\"\n../news/main_stream.m3u8\n";
  // With the path gone and the clock 10 s on, the source rate is unknown and falls back to
  // 6000000.
  fake_.SetItems("/v3/paths/list", {});
  time_.Advance(10s);
  EXPECT_EQ(Master(news.ID), head + renditions + fallback);
  // A failing /v3/info gives the same fallback instead of an error.
  fake_.Fail("/v3/info", 500);
  time_.Advance(10s);
  EXPECT_EQ(Master(news.ID), head + renditions + fallback);
}

TEST_P(PlaylistTest, MasterOfWatermarkedAndPlainChannels) {
  // A watermarked channel's source is the "_wm" output, both for the rate lookup and for the
  // Source URL.
  models::Channel wm = NewChannel(
      "wm", models::Attrs().Set("watermark_enabled", true).Set("watermark_path", "watermarks/wm.png"));
  LinkProfiles(wm.ID, {Profile("SD", "sd", 800, 64, 640, 360)});
  // Source is 100*1000*1.2 = 120000, below SD's (800+64)*1000*1.1 = 950400, yet it is still placed
  // last.
  SourceRate("live/wm_wm", 100);  // smaller than the rendition, still last
  EXPECT_EQ(Master(wm.ID),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=950400,RESOLUTION=640x360,NAME=\"SD\"\n../wm_sd/main_stream.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=120000,NAME=\"Source\"\n../wm_wm/main_stream.m3u8\n");

  // A channel with no profiles gets only the Source line, at the default bandwidth.
  models::Channel plain = NewChannel("plain");
  EXPECT_EQ(Master(plain.ID),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=6000000,NAME=\"Source\"\n../plain/main_stream.m3u8\n");
}

// MediaMTX answering its control calls only after a long while (far longer
// than a player waits for a manifest), with a client time limit longer
// still: a master playlist never waits for it.
class StalledMediaMtxTest : public PlaylistTest {
 protected:
  // Lets the MediaMTX client wait a full minute, so any wait inside the master build would exceed
  // the 15 s bounds below.
  stream::testenv::Env Environment() override {
    return {{"STREAM_PUBLIC_URL", "https://tv.example"}, {"MEDIAMTX_TIMEOUT", "60"}};
  }
  // The master playlist and how long it took.
  std::pair<std::string, std::chrono::steady_clock::duration> TimedMaster(int64_t channel) {
    auto start = std::chrono::steady_clock::now();
    std::string text = Master(channel);
    return {text, std::chrono::steady_clock::now() - start};
  }
  // Sets the counter without taking a snapshot, unlike SourceRate.
  void Counter(double bytes) {
    fake_.SetItems("/v3/paths/list", {Map{{"name", Value("live/news")},
                                           {"ready", Value(true)},
                                           {"bytesReceived", Value(bytes)},
                                           {"bytesSent", Value(0.0)}}});
  }
};

TEST_P(StalledMediaMtxTest, MasterTakesTheLastSnapshotOrTheDefault) {
  models::Channel news = NewChannel("news");
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  auto source = [](int64_t bandwidth) {
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + ",NAME=\"Source\"\n../news/main_stream.m3u8\n";
  };
  Counter(1000);

  // No snapshot yet and MediaMTX stalled: the default, long before MediaMTX
  // answers (the stall and the client's time limit are a minute).
  fake_.Stall("/v3/info", std::chrono::seconds(60));
  // No snapshot yet and the info call stalled: the default 6000000 comes back well inside 15 s.
  auto [first, took] = TimedMaster(news.ID);
  EXPECT_EQ(first, head + source(6000000));
  EXPECT_LT(took, std::chrono::seconds(15));
  // Asked again meanwhile: still no waiting on the one refresh under way.
  auto [second, again] = TimedMaster(news.ID);
  EXPECT_EQ(second, head + source(6000000));
  EXPECT_LT(again, std::chrono::seconds(15));
  // Both builds together issued only one /v3/info request, so the second one neither waited nor
  // started another refresh.
  EXPECT_EQ(fake_.RequestsTo("/v3/info").size(), 1u);

  // MediaMTX answers: the refresh fills the status; the next snapshot, 10 s
  // on, measures the source's rate.
  fake_.ClearFaults();
  // Waits up to a minute for a status once the stall is cleared, so the next snapshot has one to
  // measure against.
  ASSERT_TRUE(stack_->stream->GetServerStatus.Within(std::chrono::seconds(60)).has_value());
  time_.Advance(10s);
  // 3500 kbps worth of bytes over the 10 s, which gives 4,200,000 once the snapshot is taken.
  Counter(1000 + 3500.0 * 1000 / 8 * 10);
  std::string fresh;
  // Polls up to 200 times, 100 ms apart (about 20 s), because the refresh that reads the new
  // counter runs without the master build waiting on it.
  for (int i = 0; i < 200 && fresh != head + source(4200000); ++i) {
    fresh = Master(news.ID);
    if (fresh != head + source(4200000)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fresh, head + source(4200000));

  // Stalled again once that status has expired: the last snapshot, at once.
  fake_.Stall("/v3/info", std::chrono::seconds(60));
  // Three seconds on, the status entry has expired and /v3/info stalls again. The build must
  // answer at once with the last measured rate, not the default.
  time_.Advance(3s);
  auto [last, lastTook] = TimedMaster(news.ID);
  EXPECT_EQ(last, head + source(4200000));
  EXPECT_LT(lastTook, std::chrono::seconds(15));
  // Clears the stall so that it does not outlive the test.
  fake_.ClearFaults();
}

// The derived fixture needs its own instantiation over both dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, StalledMediaMtxTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

TEST_P(PlaylistTest, M3UForTokensAndPublic) {
  // Public, enabled, with every attribute set; sort_order 1 puts it first.
  models::Channel news = NewChannel(
      "news", models::Attrs()
                  .Set("name", "News \"24\"")
                  .Set("is_public", true)
                  .Set("group_title", "Info")
                  .Set("logo_url", "https://img.example/n.png")
                  .Set("epg_id", "news.example")
                  .Set("sort_order", 1));
  // Not public; its name tries to start extra entries with CR LF. Its epg_id and logo_url are
  // empty.
  models::Channel sport = NewChannel("sport", models::Attrs()
                                                  .Set("name", "Sport\r\n#EXTINF:-1,evil\nhttp://evil.example/")
                                                  .Set("group_title", "Spo\nrt")
                                                  .Set("epg_id", "")
                                                  .Set("logo_url", "")
                                                  .Set("sort_order", 2));
  // Public but disabled, so it appears in none of the lists below.
  NewChannel("off", models::Attrs().Set("is_public", true).Set("is_enabled", false));
  LinkProfiles(news.ID, {Profile("SD", "sd", 800, 64, std::nullopt, std::nullopt),
                         Profile("H\"D", "hd", 3000, 128, std::nullopt, std::nullopt)});

  // tvg-name drops the quotes while the title after the comma keeps them. The master link comes
  // first, then one index.m3u8 per rendition under "<key>_<suffix>", HD before SD.
  const std::string newsLines =
      "#EXTINF:-1 tvg-id=\"news.example\" tvg-name=\"News 24\" tvg-logo=\"https://img.example/n.png\" "
      "group-title=\"Info\",News \"24\"\n"
      "https://tv.example/live/TOKEN/news/master.m3u8\n"
      "#EXTINF:-1 tvg-id=\"news.example\" tvg-name=\"News 24 (HD)\" tvg-logo=\"https://img.example/n.png\" "
      "group-title=\"Info\",News \"24\" (H\"D)\n"
      "https://tv.example/live/TOKEN/news_hd/index.m3u8\n"
      "#EXTINF:-1 tvg-id=\"news.example\" tvg-name=\"News 24 (SD)\" tvg-logo=\"https://img.example/n.png\" "
      "group-title=\"Info\",News \"24\" (SD)\n"
      "https://tv.example/live/TOKEN/news_sd/index.m3u8\n";
  // CR and LF each become a space, so the injected text stays inside one EXTINF line. The empty
  // epg_id falls back to "sport", and the empty logo leaves tvg-logo out.
  const std::string sportLines =
      "#EXTINF:-1 tvg-id=\"sport\" tvg-name=\"Sport  #EXTINF:-1,evil http://evil.example/\" group-title=\"Spo rt\","
      "Sport  #EXTINF:-1,evil http://evil.example/\n"
      "https://tv.example/live/TOKEN/sport/index.m3u8\n";
  // Replaces every "TOKEN/" with the given segment, which is "" for no token and "<text>/"
  // otherwise.
  auto withToken = [](std::string s, const std::string& token) {
    const std::string mark = "TOKEN/";
    for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), token);
    return s;
  };

  // No token: the enabled public channels, no token segment.
  Result<std::string> pub = playlist_->BuildPlaylist.Execute(nullptr);
  // Without a token only news appears, since sport is not public; the guide link has no token
  // either.
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(*pub,
            "#EXTM3U url-tvg=\"https://tv.example/xmltv.xml\" x-tvg-url=\"https://tv.example/xmltv.xml\"\n" +
                withToken(newsLines, ""));

  // A token without bouquets: every enabled channel; its text in each URL.
  models::AccessToken open = Token("open1", {});
  // A token without bouquets reaches news and sport in sort_order, and its text goes into the
  // guide URL and every stream URL.
  Result<std::string> all = playlist_->BuildPlaylist.Execute(&open);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all,
            "#EXTM3U url-tvg=\"https://tv.example/xmltv/open1.xml\" x-tvg-url=\"https://tv.example/xmltv/open1.xml\"\n" +
                withToken(newsLines + sportLines, "open1/"));

  // Bouquets: their channels only; empty bouquets reach nothing.
  models::AccessToken sportOnly = Token("sp", {Bouquet("s", {sport.ID})});
  // One bouquet holding only sport limits the token to sport.
  Result<std::string> sp = playlist_->BuildPlaylist.Execute(&sportOnly);
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ(*sp, "#EXTM3U url-tvg=\"https://tv.example/xmltv/sp.xml\" x-tvg-url=\"https://tv.example/xmltv/sp.xml\"\n" +
                     withToken(sportLines, "sp/"));
  // Bouquets that exist but hold no channels give the header alone, not every channel.
  models::AccessToken empty = Token("none", {Bouquet("e1", {}), Bouquet("e2", {})});
  Result<std::string> none = playlist_->BuildPlaylist.Execute(&empty);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none,
            "#EXTM3U url-tvg=\"https://tv.example/xmltv/none.xml\" x-tvg-url=\"https://tv.example/xmltv/none.xml\"\n");
}

TEST_P(PlaylistTest, M3UStatementsDoNotGrowWithChannels) {
  std::vector<int64_t> ids;
  int64_t hd = Profile("HD", "hd", 3000, 128, std::nullopt, std::nullopt);
  for (int i = 0; i < 30; ++i) {
    models::Channel c = NewChannel("c" + std::to_string(i));
    LinkProfiles(c.ID, {hd});
    ids.push_back(c.ID);
  }
  // The two bouquets overlap on the first 20 channels.
  models::AccessToken t = Token("many", {Bouquet("a", {ids.begin(), ids.begin() + 20}), Bouquet("b", ids)});
  // Swaps in a counting executor around the build only, and restores it before any ASSERT can
  // leave the test early.
  models::testrecords::CountingExecutor counter(app_->DB->Pool());
  dbx::Executor* saved = app_->Q.Ex;
  app_->Q.Ex = &counter;
  Result<std::string> text = playlist_->BuildPlaylist.Execute(&t);
  app_->Q.Ex = saved;
  ASSERT_TRUE(text.ok());
  // At most four statements for 30 channels and their profiles.
  EXPECT_LE(counter.statements, 4);
  // One header line plus 4 lines per channel (EXTINF and URL for the master and the HD rendition);
  // the overlapping bouquets add no duplicates.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1 + 30 * 4);
}

TEST_P(PlaylistTest, VodFromThePlaybackServer) {
  // The name carries CR LF and quotes; dvr_enabled is what makes recordings listed at all.
  models::Channel news = NewChannel("news", models::Attrs()
                                                .Set("name", "News\r\n\"Late\"")
                                                .Set("dvr_enabled", true)
                                                .Set("group_title", "Info")
                                                .Set("logo_url", "https://img.example/n.png"));
  // The playback server lists oldest first.
  fake_.SetRecordings("live/news",
                      {Map{{"start", Value("2026-03-01T10:00:00+02:00")}, {"duration", Value(59.2)}, {"url", Value("u1")}},
                       Map{{"start", Value("2026-03-01T12:30:05.123456Z")}, {"duration", Value(3600.0)}, {"url", Value("u2")}},
                       Map{{"start", Value("not a time")}, {"duration", Value(1e30)}, {"url", Value("u3")}}});
  // The expected order is the server's list reversed. The unparsable start reads as 0001-01-01 and
  // its duration 1e30 saturates to 9223372036854775807. The value 59.2 rounds up to 60, and
  // ".123456Z" loses its fraction and becomes +00:00. In the query, ':' and '+' become %3A and
  // %2B. The group title gets " VOD".
  const std::string entries[] = {
      "#EXTINF:9223372036854775807 tvg-name=\"News  Late \xE2\x80\x94 0001-01-01 00:00\" tvg-logo=\"https://img.example/n.png\" "
      "group-title=\"Info VOD\",News  \"Late\" \xE2\x80\x94 0001-01-01 00:00\n"
      "https://tv.example/dvr/TOKEN/news/get?start=0001-01-01T00%3A00%3A00%2B00%3A00&duration=9223372036854775807&format=mp4\n",
      "#EXTINF:3600 tvg-name=\"News  Late \xE2\x80\x94 2026-03-01 12:30\" tvg-logo=\"https://img.example/n.png\" "
      "group-title=\"Info VOD\",News  \"Late\" \xE2\x80\x94 2026-03-01 12:30\n"
      "https://tv.example/dvr/TOKEN/news/get?start=2026-03-01T12%3A30%3A05%2B00%3A00&duration=3600&format=mp4\n",
      "#EXTINF:60 tvg-name=\"News  Late \xE2\x80\x94 2026-03-01 10:00\" tvg-logo=\"https://img.example/n.png\" "
      "group-title=\"Info VOD\",News  \"Late\" \xE2\x80\x94 2026-03-01 10:00\n"
      "https://tv.example/dvr/TOKEN/news/get?start=2026-03-01T10%3A00%3A00%2B02%3A00&duration=60&format=mp4\n",
  };
  // A non-empty token becomes a "<token>/" path segment; an empty one leaves the segment out.
  for (const char* token : {"t0k", ""}) {
    SCOPED_TRACE(token);
    std::string want = "#EXTM3U\n";
    for (std::string e : entries) {
      std::string seg = *token ? std::string(token) + "/" : "";
      // 6 is the length of "TOKEN/".
      e.replace(e.find("TOKEN/"), 6, seg);
      want += e;
    }
    Result<std::string> text = playlist_->BuildVodPlaylist.Execute(news, token);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, want);
  }

  // A channel with DVR off has none; a failing list is an error.
  models::Channel off = NewChannel("off");
  // With DVR off the playlist is the header alone.
  Result<std::string> empty = playlist_->BuildVodPlaylist.Execute(off, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "#EXTM3U\n");
  // A failing recordings list makes the whole VOD playlist an error, not an empty list.
  fake_.Fail("/list", 500);
  EXPECT_FALSE(playlist_->BuildVodPlaylist.Execute(news, "").ok());
}

TEST_P(PlaylistTest, SlateDurations) {
  // The whole config is saved so it can be restored at the end.
  const config::Config saved = *config::Get();
  config::Config c = saved;
  // "short" lasts 4 s; "broken" has a duration of 0.
  c.Stream.Slates["short"] = config::SlateConfig{4};
  c.Stream.Slates["broken"] = config::SlateConfig{0};
  config::Set(c);
  // The target duration and the single EXTINF use the same whole seconds, the EXTINF with three
  // decimals.
  auto slate = [](int64_t d) {
    std::string s = std::to_string(d);
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:" + s +
           "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY\n#EXTINF:" + s + ".000,\nslate.ts\n#EXT-X-ENDLIST\n";
  };
  // A zero duration and an unknown name both fall back to the same 10 s as "limit-exceeded", which
  // is not configured here.
  EXPECT_EQ(*playlist_->BuildSlatePlaylist.Execute("limit-exceeded"), slate(10));
  EXPECT_EQ(*playlist_->BuildSlatePlaylist.Execute("short"), slate(4));
  EXPECT_EQ(*playlist_->BuildSlatePlaylist.Execute("broken"), slate(10));
  EXPECT_EQ(*playlist_->BuildSlatePlaylist.Execute("unknown"), slate(10));
  // Restores the saved config so later tests do not see the added slates.
  config::Set(saved);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PlaylistTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

TEST(PlaylistLinesTest, ProfileNumbers) {
  // Cases: (1+0)*1000*1.1 = 1100. Video 0 or negative gives 6000000. Zero dimensions give no
  // resolution. A negative width or height is ignored, and 1080 or 1920 alone gives 1920x1080.
  // Maximal bitrates saturate to the int64_t maximum.
  struct Case {
    int64_t video, audio;
    std::optional<int64_t> width, height;
    int64_t bandwidth;
    std::string resolution;
  } cases[] = {
      {2000, 128, std::nullopt, 720, 2340800, "1280x720"},
      {0, 128, std::nullopt, 480, 6000000, "854x480"},
      {-5, 0, 426, std::nullopt, 6000000, "426x240"},
      {1, 0, 0, 0, 1100, ""},
      {1, 0, -3, 1080, 1100, "1920x1080"},
      {1, 0, 1920, -1, 1100, "1920x1080"},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), std::nullopt, std::nullopt,
       std::numeric_limits<int64_t>::max(), ""},
  };
  for (const Case& c : cases) {
    models::TranscodeProfile p;
    p.VideoBitrateKbps = c.video;
    p.AudioBitrateKbps = c.audio;
    p.Width = c.width;
    p.Height = c.height;
    // The two static helpers are checked on bare profiles, without a database.
    EXPECT_EQ(BuildMasterPlaylistQuery::profileBandwidth(p), c.bandwidth) << c.video;
    EXPECT_EQ(BuildMasterPlaylistQuery::profileResolution(p), c.resolution) << c.video;
  }
}

TEST(PlaylistLinesTest, RecordingStarts) {
  // Cases: a fraction is dropped and -00:00 is written +00:00. A 2024 leap day is accepted. These
  // give the zero time: 29 February 2026, hour 24, a missing offset, a fraction with no digits, a
  // space for the T, trailing text and the empty string.
  struct Case {
    const char* in;
    const char* param;
  } cases[] = {
      {"2026-03-01T10:00:00+02:00", "2026-03-01T10:00:00+02:00"},
      {"2026-03-01T10:00:00.5-05:30", "2026-03-01T10:00:00-05:30"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00-00:00", "2026-03-01T10:00:00+00:00"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59+00:00"},
      {"2026-02-29T10:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"2026-03-01T24:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"2026-03-01T10:00:00", "0001-01-01T00:00:00+00:00"},
      {"2026-03-01T10:00:00.Z", "0001-01-01T00:00:00+00:00"},
      {"2026-03-01 10:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"2026-03-01T10:00:00+02:00x", "0001-01-01T00:00:00+00:00"},
      {"", "0001-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRecordingStart(c.in).Param(), c.param) << c.in;
  // Ceiling of 59.2 is 60. NaN gives 0, and -1e300 saturates to the int64_t minimum.
  EXPECT_EQ(ceilSaturated(59.2), 60);
  EXPECT_EQ(ceilSaturated(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(ceilSaturated(-1e300), std::numeric_limits<int64_t>::min());
  // Halves round away from zero on both sides: 2.5 gives 3, -2.5 gives -3.
  EXPECT_EQ(roundSaturated(2.5), 3);
  EXPECT_EQ(roundSaturated(-2.5), -3);
}

}  // namespace
}  // namespace vekplane::modules::playlist
