// The channel writes and reads on SQLite and PostgreSQL, with the real
// stream module reconciling on the MediaMTX stand-in and a webhook receiver
// on loopback reading the events.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "httpx/errors.h"
#include "modules/channel/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::channel {
namespace {

using testenv::Input;
using testenv::Ints;

// True only for a string of exactly kStreamKeyLength characters, each an ASCII letter or digit; it
// checks both generated and regenerated keys.
bool IsStreamKey(const std::string& key) {
  if (key.size() != kStreamKeyLength) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Builds a JSON array of strings without escaping: the first name gets a bare quote and later ones
// a leading comma. So {"name","updated_at"} gives ["name","updated_at"] and an empty list gives
// []. It builds the expected changes array of an update delivery.
std::string Quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const std::string& n : names) out += (out.size() > 1 ? ",\"" : "\"") + n + "\"";
  return out + "]";
}

class ChannelTest : public testenv::ChannelTest {
 protected:
  // Sets the configured default DVR retention to 48 hours, so the create test can tell the
  // configured default apart from a literal.
  testenv::Env Environment() override { return {{"STREAM_DVR_RETENTION_HOURS", "48"}}; }

  // Returns the profile ids linked to a channel in ascending order, so comparisons do not depend
  // on insertion order. A failed query records a test failure and yields an empty list.
  std::vector<int64_t> LinkedProfiles(int64_t channel) {
    auto rows = app_->Q.Rows(
        "SELECT transcode_profile_id FROM channel_transcode_profile WHERE channel_id = ? "
        "ORDER BY transcode_profile_id",
        {channel});
    EXPECT_TRUE(rows.ok());
    std::vector<int64_t> ids;
    if (rows.ok()) {
      for (const dbx::Row& r : *rows) ids.push_back(r.Int64("transcode_profile_id"));
    }
    return ids;
  }
  // Renders the channel the way a webhook payload is expected to: id, name and slug only, with no
  // escaping. Names used with it must therefore contain no quote or backslash.
  std::string ChannelJSON(const models::Channel& c) {
    return "{\"id\":" + std::to_string(c.ID) + ",\"name\":\"" + c.Name + "\",\"slug\":\"" + c.Slug +
           "\"}";
  }
};

// Creates five profiles so that ids 1 to 5 exist for the link case. Each case is then checked
// against the row read back from the database, not only against the value returned.
TEST_P(ChannelTest, CreateTable) {
  for (const char* suffix : {"p1", "p2", "p3", "p4", "p5"}) NewProfile(suffix);
  ASSERT_EQ(app_->Q.Count("SELECT COUNT(*) FROM transcode_profiles WHERE id BETWEEN 1 AND 5").value_or(0), 5);

  struct Case {
    const char* what;
    httpx::Validated in;
    std::string slug;
    std::optional<std::string> source_url, backup_url, source_args;
    std::vector<int64_t> profiles;
  };
  // The push case sends both URLs and expects neither stored, because only source type 2 writes
  // them. The pull cases expect them trimmed. A backup of only spaces trims to empty and is stored
  // as NULL. Profile ids {3, 3, 5} are expected to link once each, as {3, 5}.
  const Case cases[] = {
      {"slug derived from the name", Input({{"name", "My Channel!"}, {"source_type", 1}}),
       "my-channel", std::nullopt, std::nullopt, std::nullopt, {}},
      {"no ASCII letter or digit gives an empty slug",
       Input({{"name", "\xD0\x9A\xD0\xB0\xD0\xBD\xD0\xB0\xD0\xBB"}, {"source_type", 1}}), "",
       std::nullopt, std::nullopt, std::nullopt, {}},
      {"push drops the URLs and keeps the arguments",
       Input({{"name", "Push"},
              {"slug", "push"},
              {"source_type", 1},
              {"source_url", "rtmp://src.example/a"},
              {"backup_source_url", "rtmp://backup.example/a"},
              {"source_args", "-re"}}),
       "push", std::nullopt, std::nullopt, "-re", {}},
      {"pull keeps both URLs, trimmed",
       Input({{"name", "Pull"},
              {"source_type", 2},
              {"source_url", " rtsp://cam.example/1 "},
              {"backup_source_url", "rtsp://cam.example/2"}}),
       "pull", "rtsp://cam.example/1", "rtsp://cam.example/2", std::nullopt, {}},
      {"pull with a blank backup stores none",
       Input({{"name", "Pull two"},
              {"source_type", 2},
              {"source_url", "rtsp://cam.example/1"},
              {"backup_source_url", "   "}}),
       "pull-two", "rtsp://cam.example/1", std::nullopt, std::nullopt, {}},
      {"repeated profiles link once", Input({{"name", "Linked"}, {"source_type", 1},
                                             {"transcode_profile_ids", Ints({3, 3, 5})}}),
       "linked", std::nullopt, std::nullopt, std::nullopt, {3, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // MustCreate's result is compared for profiles, while the slug, URLs, arguments and key are
    // compared on the freshly read row.
    const models::Channel c = MustCreate(k.in);
    auto row = models::FindChannel(app_->Q, c.ID);
    ASSERT_TRUE(row.ok() && row->has_value());
    const models::Channel& s = **row;
    EXPECT_EQ(s.Slug, k.slug);
    EXPECT_EQ(s.SourceURL, k.source_url);
    EXPECT_EQ(s.BackupSourceURL, k.backup_url);
    EXPECT_EQ(s.SourceArgs, k.source_args);
    EXPECT_EQ(LinkedProfiles(c.ID), k.profiles);
    EXPECT_TRUE(IsStreamKey(s.StreamKey)) << s.StreamKey;
    // The returned channel is the re-read one, profiles loaded.
    EXPECT_TRUE(c.ProfilesLoaded);
    EXPECT_EQ(c.TranscodeProfiles.size(), k.profiles.size());
  }

  // Defaults, from the first row.
  const models::Channel d = MustFind(1);
  EXPECT_EQ(d.PullMode, 1);
  EXPECT_TRUE(d.IsEnabled);
  EXPECT_FALSE(d.IsPublic || d.OnDemand || d.DvrEnabled || d.WatermarkEnabled || d.FailoverEnabled);
  EXPECT_EQ(d.DvrRetentionHours, 48);  // the configured default
  EXPECT_EQ(d.WatermarkPosition, 2);
  EXPECT_EQ(d.WatermarkMargin, 24);
  EXPECT_EQ(d.WatermarkWidthPercent, 15);
  EXPECT_EQ(d.WatermarkOpacity, 100);
  EXPECT_EQ(d.ActiveSource, 1);
  EXPECT_FALSE(d.WatermarkPath || d.GroupTitle || d.LogoURL || d.EpgID);

  // Given values win over the defaults.
  const models::Channel g = MustCreate(Input({{"name", "Given"},
                                              {"source_type", 1},
                                              {"stream_key", "my-own-key"},
                                              {"dvr_retention_hours", 6},
                                              {"is_enabled", false},
                                              {"group_title", "News"}}));
  EXPECT_EQ(g.StreamKey, "my-own-key");
  EXPECT_EQ(g.DvrRetentionHours, 6);
  EXPECT_FALSE(g.IsEnabled);
  EXPECT_EQ(g.GroupTitle, "News");
}

TEST_P(ChannelTest, CreateFailureLeavesNothing) {
  MustCreate(Input({{"name", "News"}, {"source_type", 1}}));
  // Takes a snapshot of the deliveries and clears the recorded requests, so that only the two
  // failing creates are measured.
  const size_t seen = receiver_.Seen().size();
  fake_.ClearRequests();
  // The derived slug collides: the insert fails and the transaction is gone.
  Result<models::Channel> dup = m_->CreateChannel.Execute(
      CreateChannelDataFromAdmin(Input({{"name", "news"}, {"source_type", 1}})));
  EXPECT_FALSE(dup.ok());
  // A missing profile fails the link after the insert: the row goes too.
  Result<models::Channel> bad = m_->CreateChannel.Execute(CreateChannelDataFromAdmin(
      Input({{"name", "Other"}, {"source_type", 1}, {"transcode_profile_ids", Ints({99})}})));
  EXPECT_FALSE(bad.ok());
  // After both failures, the channel count, the events, the deliveries and the stored paths all
  // match what the one good create left.
  EXPECT_EQ(models::CountChannels(app_->Q).value_or(0), 1);
  EXPECT_EQ(receiver_.Seen().size(), seen);
  EXPECT_EQ(Events().size(), 1u);
  // Nothing of a rolled-back channel reaches MediaMTX.
  EXPECT_EQ(ConfigWrites(), 0u);
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news"}));
}

// Each case creates a fresh channel with two profile links, advances the clock 90 seconds and
// updates it. It then checks whether updated_at moved, whether the links survived and which
// columns the delivery names.
TEST_P(ChannelTest, ChangesTable) {
  const int64_t hd = NewProfile("hd", 4000);
  const int64_t sd = NewProfile("sd", 1200);
  struct Case {
    const char* what;
    httpx::Validated in;
    std::vector<std::string> changes;
    bool links_kept;
  };
  // The changes follow the fixed column order of the update table, not the input order. So name
  // comes before is_public although is_public was sent first, and updated_at comes last whenever
  // anything was written. An empty profile list writes no column but still removes both links.
  const Case cases[] = {
      {"nothing sent", Input({}), {}, true},
      {"only an empty profile list", Input({{"transcode_profile_ids", List{}}}), {}, false},
      {"name and is_public", Input({{"is_public", true}, {"name", "Renamed"}}),
       {"name", "is_public", "updated_at"}, true},
      {"the stream key is never read", Input({{"stream_key", "stolen"}, {"sort_order", 3}}),
       {"sort_order", "updated_at"}, true},
      {"nullable texts cleared", Input({{"group_title", Value()}, {"source_args", ""}}),
       {"source_args", "group_title", "updated_at"}, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Distinct names ch1 to ch5 keep the slugs unique. The read of id 5 after the loop relies on
    // the fifth case's channel having that id.
    const std::string slug = "ch" + std::to_string(++n);
    const models::Channel c = MustCreate(Input({{"name", slug},
                                                {"source_type", 1},
                                                {"group_title", "G"},
                                                {"source_args", "-re"},
                                                {"transcode_profile_ids", Ints({hd, sd})}}));
    // Creation's updated_at is the baseline: an update that writes nothing must leave it as it is,
    // and one that writes must move it by exactly the 90 seconds advanced.
    const Time created = *c.UpdatedAt;
    time_.Advance(std::chrono::seconds(90));
    const models::Channel stored = MustFind(c.ID);
    const size_t deliveries = receiver_.Seen().size();

    const models::Channel u = MustUpdate(stored, k.in);
    // The stream key must survive every case, including the one that sends "stolen".
    EXPECT_EQ(u.StreamKey, c.StreamKey);
    const bool wrote = !k.changes.empty();
    EXPECT_EQ(*u.UpdatedAt, wrote ? created.AddSeconds(90) : created);
    EXPECT_EQ(LinkedProfiles(c.ID).size(), k.links_kept ? 2u : 0u);

    // Even the update that sends nothing records a level-1 channel.updated event and one delivery,
    // whose changes array is then [].
    const models::Event e = Events().back();
    EXPECT_EQ(e.Type, "channel.updated");
    EXPECT_EQ(e.Level, 1);
    EXPECT_EQ(e.ChannelID, c.ID);
    EXPECT_EQ(e.Message, "Channel " + u.Name + " updated");
    ASSERT_EQ(receiver_.Seen().size(), deliveries + 1);
    EXPECT_EQ(Deliveries().back(), "{\"level\":\"INFO\",\"message\":\"Channel " + u.Name +
                                       " updated\",\"channel\":" + ChannelJSON(u) +
                                       ",\"changes\":" + Quoted(k.changes) + "}");
  }
  // The cleared texts are NULL in the row.
  const models::Channel cleared = MustFind(5);
  EXPECT_FALSE(cleared.GroupTitle || cleared.SourceArgs);
}

// Unlike create, an update does not null the source URLs for a non-pull type: switching to push
// keeps the stored URL, and a backup URL can still be set afterwards.
TEST_P(ChannelTest, UpdateWritesURLsWhateverTheSourceType) {
  const models::Channel c = MustCreate(Input({{"name", "Cam"},
                                              {"source_type", 2},
                                              {"source_url", "rtsp://cam.example/1"}}));
  const models::Channel u = MustUpdate(c, Input({{"source_type", 1}}));
  EXPECT_EQ(u.SourceType, 1);
  EXPECT_EQ(u.SourceURL, "rtsp://cam.example/1");
  const models::Channel v = MustUpdate(u, Input({{"backup_source_url", "rtsp://cam.example/2"}}));
  EXPECT_EQ(v.BackupSourceURL, "rtsp://cam.example/2");
}

// Create and delete each store one level-1 event and send one INFO delivery carrying the same
// message and the channel's id, name and slug.
TEST_P(ChannelTest, EventRowsAndData) {
  const models::Channel c = MustCreate(Input({{"name", "News & Co"}, {"slug", "news"}, {"source_type", 1}}));
  ASSERT_EQ(Events().size(), 1u);
  models::Event created = Events()[0];
  EXPECT_EQ(created.Type, "channel.created");
  EXPECT_EQ(created.Level, 1);
  EXPECT_EQ(created.ChannelID, c.ID);
  EXPECT_EQ(created.Message, "Channel News & Co created");
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Deliveries()[0], "{\"level\":\"INFO\",\"message\":\"Channel News & Co created\","
                             "\"channel\":" + ChannelJSON(c) + "}");

  ASSERT_OK(m_->DeleteChannel.Execute(c));
  ASSERT_EQ(Events().size(), 2u);
  const models::Event deleted = Events()[1];
  EXPECT_EQ(deleted.Type, "channel.deleted");
  EXPECT_EQ(deleted.Level, 1);
  // The delete event has no channel id, and the create event's channel id is cleared once the row
  // is gone, while the deliveries still embed the channel.
  EXPECT_FALSE(deleted.ChannelID.has_value());
  EXPECT_EQ(deleted.Message, "Channel News & Co deleted");
  ASSERT_EQ(Deliveries().size(), 2u);
  EXPECT_EQ(Deliveries()[1], "{\"level\":\"INFO\",\"message\":\"Channel News & Co deleted\","
                             "\"channel\":" + ChannelJSON(c) + "}");
  // The create event's row lost its channel with the row.
  EXPECT_FALSE(Events()[0].ChannelID.has_value());
  EXPECT_FALSE(models::FindChannel(app_->Q, c.ID).value_or(models::Channel{}).has_value());
}

// Profiles sent as {sd, hd} come back with the hd profile first. MediaMTX gets the base path plus
// one path per profile, suffixed with the profile's suffix.
TEST_P(ChannelTest, CreateReconcilesTheCommittedProfiles) {
  const int64_t hd = NewProfile("hd", 4000);
  const int64_t sd = NewProfile("sd", 1200);
  const models::Channel c = MustCreate(
      Input({{"name", "News"}, {"source_type", 1}, {"transcode_profile_ids", Ints({sd, hd})}}));
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news", "live/news_hd", "live/news_sd"}));
  ASSERT_EQ(c.TranscodeProfiles.size(), 2u);
  EXPECT_EQ(c.TranscodeProfiles[0].Suffix, "hd");  // highest bitrate first
}

// A failing path add is tolerated: the channel is created, its event is recorded and no path is
// stored. A later full sync with the faults cleared adds both the base path and the profile path.
TEST_P(ChannelTest, CreateWithMediaMtxFailingStillSucceedsAndTheFullSyncRepairs) {
  const int64_t hd = NewProfile("hd", 4000);
  fake_.Fail("/v3/config/paths/add", 500);
  const models::Channel c = MustCreate(
      Input({{"name", "News"}, {"source_type", 1}, {"transcode_profile_ids", Ints({hd})}}));
  EXPECT_GT(c.ID, 0);
  EXPECT_FALSE(fake_.RequestsTo("/v3/config/paths/add").empty());
  EXPECT_TRUE(StoredPaths().empty());
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Type, "channel.created");

  fake_.ClearFaults();
  Result<stream::SyncResult> all = stack_->stream->SyncAllChannels.Execute();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news", "live/news_hd"}));
}

TEST_P(ChannelTest, SlugChange) {
  const int64_t hd = NewProfile("hd", 4000);
  const models::Channel c = MustCreate(
      Input({{"name", "News"}, {"source_type", 1}, {"transcode_profile_ids", Ints({hd})}}));
  ASSERT_EQ(StoredPaths(), (std::vector<std::string>{"live/news", "live/news_hd"}));

  // With the listing failing the old paths cannot be found: the slug is
  // stored, nothing is added for it, and the update succeeds.
  fake_.Fail("/v3/config/paths/list", 500);
  fake_.ClearRequests();
  // With the list call failing, the update makes exactly one request, the list, so the old paths
  // stay and none are added for "world".
  const models::Channel moved = MustUpdate(MustFind(c.ID), Input({{"slug", "world"}}));
  EXPECT_EQ(moved.Slug, "world");
  EXPECT_EQ(MustFind(c.ID).Slug, "world");
  EXPECT_EQ(fake_.RequestsTo("/v3/config/paths/list").size(), 1u);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news", "live/news_hd"}));
  EXPECT_EQ(Events().back().Type, "channel.updated");

  // Reachable again: the old slug's paths go, the new ones come.
  fake_.ClearFaults();
  // The slug being left is "world", which never got paths, so the old "news" paths survive this
  // update alongside the new "sport" paths.
  const models::Channel back = MustUpdate(MustFind(c.ID), Input({{"slug", "sport"}}));
  (void)back;
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news", "live/news_hd", "live/sport",
                                                     "live/sport_hd"}));
  // The remaining "news" paths belong to no channel any more; the full sync
  // deletes them.
  ASSERT_TRUE(stack_->stream->SyncAllChannels.Execute().ok());
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/sport", "live/sport_hd"}));
  // Starting from a clean state, a slug change swaps the paths outright: the "sport" paths go and
  // the "local" paths come.
  MustUpdate(MustFind(c.ID), Input({{"slug", "local"}}));
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/local", "live/local_hd"}));
}

// The base path is deleted directly in MediaMTX, and an update with no keys still adds it again,
// so reconciling does not depend on any column changing.
TEST_P(ChannelTest, UpdateWithoutKeysStillReconciles) {
  const models::Channel c = MustCreate(Input({{"name", "News"}, {"source_type", 1}}));
  fake_.ClearFaults();
  ASSERT_OK(stack_->mediamtx->DeletePath("live/news"));
  MustUpdate(c, Input({}));
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news"}));
  // Disabling takes the paths away.
  MustUpdate(MustFind(c.ID), Input({{"is_enabled", false}}));
  EXPECT_TRUE(StoredPaths().empty());
}

// The row is deleted straight after being read, so the update must fail with the 404 HTTPError. It
// must make no MediaMTX request, record no event and send no delivery.
TEST_P(ChannelTest, ChannelGoneBeforeTheReRead) {
  const models::Channel c = MustCreate(Input({{"name", "News"}, {"source_type", 1}}));
  const models::Channel stored = MustFind(c.ID);
  ASSERT_TRUE(app_->Q.Exec("DELETE FROM channels WHERE id = ?", {c.ID}).ok());
  fake_.ClearRequests();
  const size_t events = Events().size();
  const size_t deliveries = receiver_.Seen().size();

  Result<models::Channel> r = m_->UpdateChannel.Execute(stored, UpdateChannelDataFromArray(Input({{"name", "X"}})));
  ASSERT_FALSE(r.ok());
  const httpx::HTTPError* h = r.error().As<httpx::HTTPError>();
  ASSERT_NE(h, nullptr) << r.error().Message();
  EXPECT_EQ(h->Status, 404);
  EXPECT_EQ(h->Message, "Channel not found");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(receiver_.Seen().size(), deliveries);
}

// Deleting "news" removes its base path, its profile path and its links, while "newsroom", whose
// slug starts with the same letters, keeps its path. With the listing failing, deleting "newsroom"
// still succeeds and records its event.
TEST_P(ChannelTest, DeleteRemovesPathsAndToleratesMediaMtxFailing) {
  const int64_t hd = NewProfile("hd", 4000);
  const models::Channel a = MustCreate(
      Input({{"name", "News"}, {"source_type", 1}, {"transcode_profile_ids", Ints({hd})}}));
  const models::Channel b = MustCreate(Input({{"name", "Newsroom"}, {"source_type", 1}}));
  ASSERT_OK(m_->DeleteChannel.Execute(MustFind(a.ID)));
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/newsroom"}));
  EXPECT_TRUE(LinkedProfiles(a.ID).empty());

  fake_.Fail("/v3/config/paths/list", 500);
  EXPECT_OK(m_->DeleteChannel.Execute(MustFind(b.ID)));
  EXPECT_EQ(models::CountChannels(app_->Q).value_or(-1), 0);
  EXPECT_EQ(Events().back().Type, "channel.deleted");
}

TEST_P(ChannelTest, StreamKeys) {
  std::set<std::string> keys;
  // All 500 generated keys must be well-formed and pairwise distinct.
  for (int i = 0; i < 500; ++i) {
    const std::string k = CreateChannelDataFromAdmin(Input({{"name", "x"}, {"source_type", 1}})).StreamKey;
    EXPECT_TRUE(IsStreamKey(k)) << k;
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 500u);

  const models::Channel c = MustCreate(Input({{"name", "News"}, {"source_type", 1}}));
  fake_.ClearRequests();
  const size_t events = Events().size();
  const size_t deliveries = receiver_.Seen().size();
  std::string last = c.StreamKey;
  // Two regenerations in a row must each give a new, well-formed key that is stored, and together
  // they make no MediaMTX request, event or delivery.
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<models::Channel>> r = m_->RegenerateStreamKey.Execute(MustFind(c.ID));
    ASSERT_TRUE(r.ok() && r->has_value()) << r.error().Message();
    EXPECT_TRUE(IsStreamKey((*r)->StreamKey));
    EXPECT_NE((*r)->StreamKey, last);
    EXPECT_EQ(MustFind(c.ID).StreamKey, (*r)->StreamKey);
    last = (*r)->StreamKey;
  }
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(receiver_.Seen().size(), deliveries);

  // Updates never touch it, whatever they are sent.
  MustUpdate(MustFind(c.ID), Input({{"stream_key", "mine"}, {"name", "Renamed"}}));
  EXPECT_EQ(MustFind(c.ID).StreamKey, last);

  // A channel gone meanwhile gives none.
  const models::Channel stale = MustFind(c.ID);
  ASSERT_TRUE(app_->Q.Exec("DELETE FROM channels WHERE id = ?", {c.ID}).ok());
  Result<std::optional<models::Channel>> gone = m_->RegenerateStreamKey.Execute(stale);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_P(ChannelTest, FindAndList) {
  Result<models::Channel> missing = m_->FindChannelByID.Execute(42);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().As<httpx::HTTPError>(), nullptr);
  EXPECT_EQ(missing.error().As<httpx::HTTPError>()->Message, "Channel not found");

  const int64_t hd = NewProfile("hd", 4000);
  const models::Channel a = MustCreate(Input({{"name", "Alpha"}, {"source_type", 1}, {"sort_order", 2},
                                              {"group_title", "News"}, {"transcode_profile_ids", Ints({hd})}}));
  const models::Channel b = MustCreate(Input({{"name", "Beta"}, {"source_type", 2},
                                              {"source_url", "rtsp://x/1"}, {"is_enabled", false}}));
  const models::Channel gone = MustCreate(Input({{"name", "Gone"}, {"source_type", 1}}));
  // Setting deleted_at directly hides the channel from both the id lookup and the slug lookup.
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET deleted_at = ? WHERE id = ?", {clock::Now(), gone.ID}).ok());
  EXPECT_FALSE(m_->FindChannelByID.Execute(gone.ID).ok());
  EXPECT_FALSE(m_->FindChannelBySlug.Execute("gone").value_or(models::Channel{}).has_value());
  Result<std::optional<models::Channel>> bySlug = m_->FindChannelBySlug.Execute("alpha");
  ASSERT_TRUE(bySlug.ok() && bySlug->has_value());
  EXPECT_TRUE((*bySlug)->ProfilesLoaded);
  EXPECT_EQ((*bySlug)->TranscodeProfiles.size(), 1u);
  // The slug lookup is case-sensitive: the derived slug is "alpha", so "Alpha" finds nothing.
  EXPECT_FALSE(m_->FindChannelBySlug.Execute("Alpha").value_or(models::Channel{}).has_value());

  struct Case {
    httpx::Validated in;
    std::vector<std::string> names;
  };
  // Beta is listed before Alpha because Beta has the default sort order 0 and Alpha has 2. A
  // source type of 0 and an empty group apply no filter. The search " lph " is trimmed and matches
  // part of a name. A per_page of 0 is raised to 1, leaving only the first row.
  const Case cases[] = {
      {Input({}), {"Beta", "Alpha"}},
      {Input({{"source_type", 0}, {"group", ""}}), {"Beta", "Alpha"}},
      {Input({{"source_type", 2}}), {"Beta"}},
      {Input({{"is_enabled", true}}), {"Alpha"}},
      {Input({{"group", "News"}}), {"Alpha"}},
      {Input({{"search", " lph "}}), {"Alpha"}},
      {Input({{"per_page", 0}}), {"Beta"}},
  };
  for (const Case& k : cases) {
    // Page 1 is requested in every case, with profiles requested, so every listed channel must
    // have its profiles loaded.
    const ChannelListData d = ChannelListDataFromAdmin(k.in, 1);
    Result<models::Page<models::Channel>> page = m_->ListChannels.Execute(d, true);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    std::vector<std::string> names;
    for (const models::Channel& c : page->Items) {
      names.push_back(c.Name);
      EXPECT_TRUE(c.ProfilesLoaded);
    }
    EXPECT_EQ(names, k.names);
  }
  // A per_page of -3 becomes 1, and an absent one becomes 15. The page number is the caller's
  // argument, not a key of the input.
  EXPECT_EQ(ChannelListDataFromAdmin(Input({{"per_page", -3}}), 4).PerPage, 1);
  EXPECT_EQ(ChannelListDataFromAdmin(Input({}), 4).PerPage, 15);
  EXPECT_EQ(ChannelListDataFromAdmin(Input({}), 4).Page, 4);
  (void)a;
  (void)b;
}

// Each test runs once for every database dialect the test database helper lists, named by that
// helper.
INSTANTIATE_TEST_SUITE_P(Dialects, ChannelTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::channel
