/*
 * Tests the stream module's reconciliation of MediaMTX paths against a fake MediaMTX server, once
 * per database dialect. Each test seeds channels and profiles in the database and path
 * configurations in the fake, runs SyncAllChannels, SyncChannelPaths or RemoveChannelPaths, and
 * then checks three things: the SyncResult's names, order and actions, the names the fake still
 * holds, and which API requests were made. A full sync lists channels in creation order, each with
 * its own paths, and then lists the leftovers it deleted.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "modules/stream/module.h"
#include "modules/stream/testenv.h"
#include "services/mediamtx.h"
#include "testing/ok.h"

namespace vekplane::modules::stream {
namespace {

using testenv::StreamTest;

class SyncTest : public StreamTest {
 protected:
  // Names come in the order fake_.Paths() yields them, and every expected list below is sorted by
  // name.
  std::vector<std::string> Stored() {
    std::vector<std::string> names;
    for (const auto& [name, config] : fake_.Paths()) names.push_back(name);
    return names;
  }
  // On failure this returns an empty result rather than dereferencing the error, so the test goes
  // on and reports mismatches.
  SyncResult MustSyncAll() {
    Result<SyncResult> r = stack_->stream->SyncAllChannels.Execute();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : SyncResult{};
  }
  // Stores a configuration the way MediaMTX shows one the system wrote.
  void Existing(std::string name, Map config = {{"source", Value("publisher")}, {"record", Value(false)}}) {
    // The default is what a sync writes for an enabled push channel with no DVR. This is why
    // "live/newsroom" comes out "unchanged" in the full-sync test.
    fake_.SetPath(std::move(name), std::move(config));
  }
};

// A plain push channel gives one path. A watermark adds "_wm", each linked profile adds
// "_<suffix>", and failover adds a "probe/" path.
TEST_P(SyncTest, EmptyServerAddsEverythingAndSecondRunOnlyLists) {
  NewChannel("news");
  models::Attrs sports;
  sports.Set("source_type", 2)
      .Set("source_url", "rtsp://cam.example/sports")
      .Set("dvr_enabled", true)
      .Set("dvr_retention_hours", 72)
      .Set("watermark_enabled", true)
      .Set("watermark_path", "watermarks/logo.png");
  const int64_t sportsID = NewChannel("sports", sports).ID;
  LinkProfiles(sportsID, {NewProfile("hd", 4000), NewProfile("sd", 1200)});
  models::Attrs movies;
  movies.Set("source_type", 2).Set("source_url", "https://files.example/movie.mp4");
  NewChannel("movies", movies);
  models::Attrs relay;
  relay.Set("source_type", 2)
      .Set("source_url", "rtmp://primary.example/app/key")
      .Set("backup_source_url", "rtmp://backup.example/app/key")
      .Set("failover_enabled", true)
      .Set("active_source", 2);
  NewChannel("relay", relay);

  SyncResult first = MustSyncAll();
  // Channels appear in creation order, each with its ingest path first. For sports that is the
  // ingest path, then the watermark output, then the profiles in link order.
  const std::vector<std::string> want = {"live/news",     "live/sports", "live/sports_wm",
                                         "live/sports_hd", "live/sports_sd", "live/movies",
                                         "live/relay",    "probe/relay"};
  EXPECT_EQ(first.Names(), want);
  for (const std::string& name : want) EXPECT_EQ(first.Get(name), "add") << name;
  // The stand-in keeps MediaMTX's own form of the retention.
  ASSERT_TRUE(fake_.Path("live/sports_hd"));
  // 72 retention hours are written as 72 / 24 = "3d".
  EXPECT_EQ(fake_.Path("live/sports_hd")->at("recordDeleteAfter"), Value("3d"));

  // Clearing the log first makes the count below cover the second run only.
  fake_.ClearRequests();
  SyncResult second = MustSyncAll();
  EXPECT_EQ(second.Names(), want);
  EXPECT_EQ(second.Len(), want.size());
  for (const std::string& name : want) EXPECT_EQ(second.Get(name), "unchanged") << name;
  std::vector<fakes::LoggedRequest> requests = fake_.Requests();
  // When nothing differs, the run needs the listing alone: no per-path get and no write.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v3/config/paths/list");
}

// The seeded config has a non-empty runOnInit. The sync overwrites it with "", and the second run
// then sees the two configs as equal.
TEST_P(SyncTest, LeftoverCommandForcesReplace) {
  const models::Channel news = NewChannel("news");
  Existing("live/news", {{"source", Value("publisher")}, {"runOnInit", Value("ffmpeg -i rtsp://old")}});

  Result<SyncResult> r = stack_->stream->SyncChannelPaths.Execute(news);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Get("live/news"), "replace");
  EXPECT_EQ(fake_.Path("live/news")->at("runOnInit"), Value(""));

  r = stack_->stream->SyncChannelPaths.Execute(news);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Get("live/news"), "unchanged");
}

TEST_P(SyncTest, OneChannelDropsWhatItsProfilesNoLongerProduce) {
  const models::Channel news = NewChannel("news");
  LinkProfiles(news.ID, {NewProfile("hd")});
  // An unloaded profile list is loaded by the sync itself.
  ASSERT_FALSE(news.ProfilesLoaded);
  Result<SyncResult> r = stack_->stream->SyncChannelPaths.Execute(news);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"live/news", "live/news_hd"}));
  // These names start with the channel's path names but belong to other slugs. They must survive
  // the clean-up.
  Existing("live/newsroom");
  Existing("probe/news-2");

  // An empty list unlinks every profile, so "live/news_hd" is no longer produced.
  LinkProfiles(news.ID, {});
  fake_.ClearRequests();
  r = stack_->stream->SyncChannelPaths.Execute(news);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The ingest path still carries the transcode command, which must go.
  EXPECT_EQ(r->ToMap(), (std::map<std::string, std::string, std::less<>>{
                            {"live/news", "replace"}, {"live/news_hd", "delete"}}));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"live/news", "live/newsroom", "probe/news-2"}));
  // This single-channel run makes one get and one listing, with no full-server rescans.
  EXPECT_EQ(fake_.RequestsTo("/v3/config/paths/get").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("/v3/config/paths/list").size(), 1u);
}

// With the channel disabled, every path it could own is deleted. "live/news_hd" and "live/news_wm"
// match through the "_" suffix, while "live/newsroom", "probe/news-2" and "cam/door" do not match.
TEST_P(SyncTest, DisabledChannelIsReducedToDeletions) {
  models::Attrs off;
  off.Set("is_enabled", false);
  const models::Channel news = NewChannel("news", off);
  for (const char* name : {"live/news", "live/news_hd", "live/news_wm", "probe/news", "live/newsroom",
                           "probe/news-2", "cam/door"}) {
    Existing(name);
  }
  Result<SyncResult> r = stack_->stream->SyncChannelPaths.Execute(news);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Names(),
            (std::vector<std::string>{"live/news", "live/news_hd", "live/news_wm", "probe/news"}));
  for (const std::string& name : r->Names()) EXPECT_EQ(r->Get(name), "delete") << name;
  EXPECT_EQ(Stored(), (std::vector<std::string>{"cam/door", "live/newsroom", "probe/news-2"}));
}

// The leftovers "live/gone_hd" and "probe/news-2" belong to no channel and sit under "live/" or
// "probe/", so they go. "cam/door" has another prefix and is kept. "livestream/x" only shares
// letters with "live/", so it is kept too.
TEST_P(SyncTest, FullSyncRemovesLeftoversUnderItsPrefixesOnly) {
  models::Attrs off;
  off.Set("is_enabled", false);
  NewChannel("news", off);
  NewChannel("newsroom");
  for (const char* name : {"live/news", "live/news_hd", "probe/news", "live/newsroom", "probe/news-2",
                           "live/gone_hd", "cam/door", "livestream/x"}) {
    Existing(name);
  }
  SyncResult r = MustSyncAll();
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"live/news", "live/news_hd", "probe/news", "live/newsroom",
                                                 "live/gone_hd", "probe/news-2"}));
  EXPECT_EQ(r.Get("live/newsroom"), "unchanged");
  EXPECT_EQ(r.Get("probe/news-2"), "delete");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"cam/door", "live/newsroom", "livestream/x"}));
}

// Only the add of "live/c" fails. Channels a, b and d are still written, and "live/old" is still
// removed. "live/c_hd" survives because its channel's sync did not complete.
TEST_P(SyncTest, RefusedChannelDoesNotStopTheOthers) {
  for (const char* slug : {"a", "b", "c", "d"}) NewChannel(slug);
  Existing("live/c_hd");  // the refused channel's: must survive the clean-up
  Existing("live/old");
  Existing("other/x");
  fake_.Fail("/v3/config/paths/add/live/c", 400, "refused");

  Result<SyncResult> r = stack_->stream->SyncAllChannels.Execute();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "HTTP request returned status code 400");
  // The error keeps its HTTP status type, so callers can inspect the status code.
  ASSERT_NE(r.error().As<services::HTTPStatusError>(), nullptr);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"live/a", "live/b", "live/c_hd", "live/d", "other/x"}));
}

// The listing fails on its first page, before any write: "live/news" is not added and "live/old"
// is not deleted.
TEST_P(SyncTest, ListingFailureChangesNothing) {
  NewChannel("news");
  Existing("live/old");
  fake_.FailPage("/v3/config/paths/list", 0, 500);
  Result<SyncResult> r = stack_->stream->SyncAllChannels.Execute();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "HTTP request returned status code 500");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"live/old"}));
}

TEST_P(SyncTest, RemoveTakesOnlyTheChannelsPaths) {
  const models::Channel news = NewChannel("news");
  for (const char* name : {"live/news", "live/news_hd", "probe/news", "live/newsroom", "probe/news-2"}) {
    Existing(name);
  }
  // Removal takes the channel's ingest, profile and probe paths and leaves the neighbours that
  // only share a prefix.
  Error err = stack_->stream->RemoveChannelPaths.Execute(news);
  ASSERT_OK(err) << err.Message();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"live/newsroom", "probe/news-2"}));

  // Once the fake refuses deletes, the removal returns the HTTP error instead of ignoring it.
  fake_.Fail("/v3/config/paths/delete", 500);
  Existing("live/news");
  err = stack_->stream->RemoveChannelPaths.Execute(news);
  EXPECT_EQ(err.Message(), "HTTP request returned status code 500");
}

// Without the sync lock both runs would list an empty server and the
// second one's adds would be refused as existing paths.
TEST_P(SyncTest, ConcurrentRunsDoNotCollide) {
  // Each push channel without profiles yields one path, so a correct result is exactly 20 stored
  // paths.
  for (int i = 0; i < 20; ++i) NewChannel("ch" + std::to_string(i));
  // Both start as errors, so a run that never assigns its result still fails the test.
  Result<SyncResult> a = Error("not run"), b = Error("not run");
  // The thread writes `a` by reference, which is read only after join.
  std::thread t([&] { a = stack_->stream->SyncAllChannels.Execute(); });
  b = stack_->stream->SyncAllChannels.Execute();
  t.join();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(fake_.Paths().size(), 20u);
}

// The whole suite runs once per database dialect. Each parameter is given a readable name.
INSTANTIATE_TEST_SUITE_P(Dialects, SyncTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::stream
