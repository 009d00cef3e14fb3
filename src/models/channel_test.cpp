// Channel records: predicates and path names, the list conditions, and the
// channel queries over the real schema on SQLite and PostgreSQL.

#include "models/channel.h"

#include <gtest/gtest.h>

#include <functional>

#include "clock/clock.h"
#include "config/config.h"
#include "models/bouquet.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;

// Sets the process-wide configuration for one test and puts the old one back.
class ScopedConfig {
 public:
  // Keeps a copy of the current configuration, then installs one loaded from the map alone. Keys
  // that are not in the map read as an empty string.
  explicit ScopedConfig(const std::map<std::string, std::string>& env) : saved_(*config::Get()) {
    config::Set(config::Load(
        [env](std::string_view key) {
          auto it = env.find(std::string(key));
          return it == env.end() ? std::string() : it->second;
        },
        "."));
  }
  // Runs on every exit from the test, ASSERT returns included, so later tests in the process see
  // the configuration that was saved.
  ~ScopedConfig() { config::Set(saved_); }

 private:
  config::Config saved_;
};

// Each filter is left unset by default, and an empty search adds no condition (see
// ChannelWhereCombinations). This lets cases write Filters({}, {}, 2) for just a source type.
ChannelFilters Filters(std::optional<bool> enabled = {}, std::optional<bool> isPublic = {},
                       std::optional<int64_t> sourceType = {},
                       std::optional<std::string> group = {}, std::string search = "") {
  ChannelFilters f;
  f.Enabled = enabled;
  f.Public = isPublic;
  f.SourceType = sourceType;
  f.Group = std::move(group);
  f.Search = std::move(search);
  return f;
}

// The base record for the predicate cases: both URLs set, failover on, active source 1 and source
// type 2. The filter cases call source type 2 "pulled" and the push case uses 1. Each case changes
// only one or two fields from here.
Channel Pulled() {
  Channel c;
  c.Slug = "news";
  c.SourceType = 2;
  c.SourceURL = "rtsp://primary/a";
  c.BackupSourceURL = "rtsp://backup/a";
  c.FailoverEnabled = true;
  c.ActiveSource = 1;
  c.WatermarkPosition = 2;
  return c;
}

TEST(ChannelTest, SourcePredicates) {
  // In the rows, stored active source 2 picks the backup URL only when it is non-empty, and the
  // enum still says kBackup when it is not. Stored 0 or 3 read as primary. HasFailover needs the
  // flag, a non-empty backup and source type 2, but not a primary URL. IsOnBackup ignores the
  // failover flag.
  struct Case {
    const char* name;
    std::function<void(Channel&)> change;
    bool hasFailover, onBackup;
    std::optional<std::string> activeURL;
    enums::ActiveSource active;
  } cases[] = {
      {"primary", [](Channel&) {}, true, false, "rtsp://primary/a", enums::ActiveSource::kPrimary},
      {"on backup", [](Channel& c) { c.ActiveSource = 2; }, true, true, "rtsp://backup/a",
       enums::ActiveSource::kBackup},
      {"on backup, failover off",
       [](Channel& c) {
         c.ActiveSource = 2;
         c.FailoverEnabled = false;
       },
       false, true, "rtsp://backup/a", enums::ActiveSource::kBackup},
      {"on backup with an empty backup URL",
       [](Channel& c) {
         c.ActiveSource = 2;
         c.BackupSourceURL = "";
       },
       false, false, "rtsp://primary/a", enums::ActiveSource::kBackup},
      {"on backup without a backup URL",
       [](Channel& c) {
         c.ActiveSource = 2;
         c.BackupSourceURL.reset();
       },
       false, false, "rtsp://primary/a", enums::ActiveSource::kBackup},
      {"push with failover and backup", [](Channel& c) { c.SourceType = 1; }, false, false,
       "rtsp://primary/a", enums::ActiveSource::kPrimary},
      {"stored 0", [](Channel& c) { c.ActiveSource = 0; }, true, false, "rtsp://primary/a",
       enums::ActiveSource::kPrimary},
      {"stored 3", [](Channel& c) { c.ActiveSource = 3; }, true, false, "rtsp://primary/a",
       enums::ActiveSource::kPrimary},
      {"no primary URL", [](Channel& c) { c.SourceURL.reset(); }, true, false, std::nullopt,
       enums::ActiveSource::kPrimary},
  };
  // Each case starts from a fresh Pulled(), so no change carries over into the next case.
  for (const Case& tc : cases) {
    Channel c = Pulled();
    tc.change(c);
    EXPECT_EQ(c.HasFailover(), tc.hasFailover) << tc.name;
    EXPECT_EQ(c.IsOnBackup(), tc.onBackup) << tc.name;
    EXPECT_EQ(c.ActiveSourceURL(), tc.activeURL) << tc.name;
    // The string form turns an absent URL into "", while ActiveSourceURL keeps it absent.
    EXPECT_EQ(c.ActiveSourceURLString(), tc.activeURL.value_or("")) << tc.name;
    EXPECT_EQ(c.ActiveSourceEnum(), tc.active) << tc.name;
  }
}

TEST(ChannelTest, WatermarkPredicatesAndPathNames) {
  // An empty environment gives the default prefixes, "live" and "probe", that the expected names
  // below rely on.
  ScopedConfig cfg({});
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> path;
    bool has;
    const char* viewer;
  } cases[] = {
      {"on with an image", true, "watermarks/a.png", true, "live/news_wm"},
      {"on without an image", true, std::nullopt, false, "live/news"},
      {"on with an empty image", true, "", false, "live/news"},
      {"off with an image", false, "watermarks/a.png", false, "live/news"},
  };
  // The viewer path gets "_wm" only when HasWatermark holds, which needs the flag on and a
  // non-empty path. The off case with an image stays "live/news".
  for (const Case& tc : cases) {
    Channel c = Pulled();
    c.WatermarkEnabled = tc.enabled;
    c.WatermarkPath = tc.path;
    EXPECT_EQ(c.HasWatermark(), tc.has) << tc.name;
    EXPECT_EQ(c.ViewerPathName(), tc.viewer) << tc.name;
    EXPECT_EQ(c.WatermarkPathString(), tc.path.value_or("")) << tc.name;
  }

  Channel c = Pulled();
  TranscodeProfile p;
  p.Suffix = "720p";
  EXPECT_EQ(c.PathName(), "live/news");
  EXPECT_EQ(c.ProbePathName(), "probe/news");
  EXPECT_EQ(c.WatermarkPathName(), "live/news_wm");
  // Rendition names are the channel path, "_" and the profile suffix: "live/news" plus "720p"
  // gives "live/news_720p".
  EXPECT_EQ(c.RenditionPathName(p), "live/news_720p");

  // The prefixes are read at every call, not captured.
  ScopedConfig other({{"MEDIAMTX_PATH_PREFIX", "tv"}, {"MEDIAMTX_PROBE_PREFIX", "check"}});
  // The second ScopedConfig is destroyed before cfg. Each one restores what it found, so the
  // process ends with the configuration from before the test.
  EXPECT_EQ(c.PathName(), "tv/news");
  EXPECT_EQ(c.ProbePathName(), "check/news");
  EXPECT_EQ(c.RenditionPathName(p), "tv/news_720p");
}

// Stored values 1 to 5 map to their own positions, and 0, -1 and 6 all fall back to kTopRight.
// Source type and pull mode, checked below, have no such fallback.
TEST(ChannelTest, WatermarkPositionOutsideTheListIsTopRight) {
  struct Case {
    int64_t stored;
    enums::WatermarkPosition want;
  } cases[] = {{0, enums::WatermarkPosition::kTopRight},  {6, enums::WatermarkPosition::kTopRight},
               {-1, enums::WatermarkPosition::kTopRight}, {1, enums::WatermarkPosition::kTopLeft},
               {4, enums::WatermarkPosition::kBottomRight}, {5, enums::WatermarkPosition::kCenter}};
  for (const Case& tc : cases) {
    Channel c;
    c.WatermarkPosition = tc.stored;
    EXPECT_EQ(c.WatermarkPositionEnum(), tc.want) << tc.stored;
  }
  Channel c;
  c.SourceType = 9;
  c.PullMode = 7;
  // An unknown stored value passes through the enum cast unchanged, and a source type of 9 does
  // not count as push.
  EXPECT_EQ(static_cast<int64_t>(c.SourceTypeEnum()), 9);  // kept, no default
  EXPECT_EQ(static_cast<int64_t>(c.PullModeEnum()), 7);
  EXPECT_FALSE(c.IsPush());
}

// GuideID is the EpgID when it is non-empty, otherwise the slug. The EpgID is not trimmed and its
// case is not changed.
TEST(ChannelTest, GuideIDIsTheEpgIDWhenThereIsOne) {
  Channel c;
  c.Slug = "news";
  EXPECT_EQ(c.GuideID(), "news");
  c.EpgID = "";
  EXPECT_EQ(c.GuideID(), "news");
  c.EpgID = " News.UK ";
  EXPECT_EQ(c.GuideID(), " News.UK ");
}

// The copy's profile list is separate from the original's, so changing or growing the copy leaves
// the original's one "hd" profile alone. The loaded flag and the LiveStatus value come along with
// the copy.
TEST(ChannelTest, ReplicateOwnsItsProfileList) {
  Channel c = Pulled();
  c.TranscodeProfiles.push_back(TranscodeProfile{});
  c.TranscodeProfiles[0].Suffix = "hd";
  c.ProfilesLoaded = true;
  c.LiveStatus = std::string("online");
  Channel copy = c.Replicate();
  copy.TranscodeProfiles[0].Suffix = "sd";
  copy.TranscodeProfiles.push_back(TranscodeProfile{});
  ASSERT_EQ(c.TranscodeProfiles.size(), 1u);
  EXPECT_EQ(c.TranscodeProfiles[0].Suffix, "hd");
  EXPECT_TRUE(copy.ProfilesLoaded);
  EXPECT_EQ(std::any_cast<std::string>(copy.LiveStatus), "online");
}

// Every WHERE begins with the soft-delete condition. An optional boolean adds its condition
// whenever it is set, even to false. A source type of 0 and an empty group add nothing. The search
// gets "%" on each side, with no escaping and no trimming, so "50%" binds as "%50%%". It binds
// three times, in the order of the placeholders.
TEST(ChannelTest, ChannelWhereCombinations) {
  struct Case {
    const char* name;
    ChannelFilters f;
    const char* sql;
    dbx::Args args;
  } cases[] = {
      {"none", {}, " WHERE channels.deleted_at IS NULL", {}},
      {"zero source type and empty group filter nothing",
       {std::nullopt, std::nullopt, 0, "", ""},
       " WHERE channels.deleted_at IS NULL",
       {}},
      {"false booleans still filter",
       {false, false, std::nullopt, std::nullopt, ""},
       " WHERE channels.deleted_at IS NULL AND is_enabled = ? AND is_public = ?",
       {false, false}},
      {"everything",
       {true, false, 2, "Sport", "50%"},
       " WHERE channels.deleted_at IS NULL AND is_enabled = ? AND is_public = ? AND "
       "source_type = ? AND group_title = ? AND (name LIKE ? OR slug LIKE ? OR group_title LIKE ?)",
       {true, false, int64_t{2}, "Sport", "%50%%", "%50%%", "%50%%"}},
      {"search is used untrimmed",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, " a "},
       " WHERE channels.deleted_at IS NULL AND (name LIKE ? OR slug LIKE ? OR group_title LIKE ?)",
       {"% a %", "% a %", "% a %"}},
  };
  for (const Case& tc : cases) {
    where w = channelWhere(tc.f);
    EXPECT_EQ(w.sql(), tc.sql) << tc.name;
    EXPECT_EQ(w.args, tc.args) << tc.name;
  }
}

// Each test below runs once per dialect, through the instantiation at the end of the file.
class ChannelDBTest : public testrecords::RecordsTest {};

TEST_P(ChannelDBTest, CreateReadsEveryColumnBack) {
  // A fixed clock lets the test compare CreatedAt exactly.
  clock::ScopedFakeTime fake(At(2026, 10, 15, 8, 30, 0));
  Attrs a;
  a.Set("name", "News").Set("slug", "news").Set("source_type", 2)
      .Set("source_url", "rtsp://a").Set("pull_mode", 3).Set("source_args", "")
      .Set("backup_source_url", "rtsp://b").Set("failover_enabled", true).Set("active_source", 2)
      .Set("source_failed_since", At(2026, 10, 14, 1, 2, 3)).Set("stream_key", "sk")
      .Set("is_public", true).Set("on_demand", true).Set("dvr_enabled", true)
      .Set("dvr_retention_hours", 24).Set("watermark_enabled", true)
      .Set("watermark_path", "watermarks/n.png").Set("watermark_position", 5)
      .Set("watermark_margin", 10).Set("watermark_width_percent", 20)
      .Set("watermark_opacity", 80).Set("group_title", "World").Set("epg_id", "news.uk")
      .Set("sort_order", 3);
  // The result carries an error or an optional record; the test checks both, and only then reads
  // the record.
  auto created = CreateChannel(q_, a);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE(*created);
  const Channel& c = **created;
  EXPECT_GT(c.ID, 0);
  EXPECT_EQ(c.Name, "News");
  EXPECT_EQ(c.SourceType, 2);
  EXPECT_EQ(c.PullMode, 3);
  EXPECT_EQ(c.SourceArgs, std::optional<std::string>(""));  // empty stays present
  EXPECT_EQ(c.BackupSourceURL, "rtsp://b");
  EXPECT_TRUE(c.FailoverEnabled);
  EXPECT_EQ(c.ActiveSource, 2);
  EXPECT_EQ(c.SourceFailedSince, At(2026, 10, 14, 1, 2, 3));
  EXPECT_FALSE(c.SourceSwitchedAt);
  EXPECT_TRUE(c.IsEnabled);  // schema default
  EXPECT_TRUE(c.IsPublic && c.OnDemand && c.DvrEnabled);
  EXPECT_EQ(c.DvrRetentionHours, 24);
  EXPECT_TRUE(c.HasWatermark());
  EXPECT_EQ(c.WatermarkPositionEnum(), enums::WatermarkPosition::kCenter);
  EXPECT_EQ(c.WatermarkMargin, 10);
  EXPECT_EQ(c.WatermarkWidthPercent, 20);
  EXPECT_EQ(c.WatermarkOpacity, 80);
  EXPECT_EQ(c.GroupTitle, "World");
  EXPECT_FALSE(c.LogoURL);
  EXPECT_EQ(c.EpgID, "news.uk");
  EXPECT_EQ(c.SortOrder, 3);
  EXPECT_FALSE(c.DeletedAt);
  EXPECT_EQ(c.CreatedAt, At(2026, 10, 15, 8, 30, 0));
  EXPECT_FALSE(c.ProfilesLoaded);
  EXPECT_FALSE(c.LiveStatus.has_value());

  // A duplicate slug is refused by the schema.
  Attrs dup;
  // "news" already exists, so the schema's uniqueness rule refuses this create even though its
  // other columns are valid.
  dup.Set("name", "Again").Set("slug", "news").Set("source_type", 1).Set("stream_key", "x");
  EXPECT_FALSE(CreateChannel(q_, dup).ok());

  Attrs change;
  // An empty optional writes NULL, which clears the failure time; it reads back absent on the next
  // lines.
  change.Set("active_source", 1).Set("source_failed_since", std::optional<Time>());
  ASSERT_OK(UpdateChannel(q_, c.ID, change));
  auto again = FindChannel(q_, c.ID);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ((*again)->ActiveSource, 1);
  EXPECT_FALSE((*again)->SourceFailedSince);
}

TEST_P(ChannelDBTest, ListsFilterAndOrder) {
  Attrs off;
  // Data for the cases: bravo (sort 1, disabled, Sport), alpha (sort 1, source type 2, News) and
  // charlie (sort 0). Sorted by sort order then name: charlie, alpha, bravo.
  off.Set("is_enabled", false).Set("sort_order", 1).Set("group_title", "Sport");
  int64_t b = NewChannel("bravo", off);
  Attrs pulled;
  pulled.Set("source_type", 2).Set("sort_order", 1).Set("group_title", "News");
  int64_t a = NewChannel("alpha", pulled);
  int64_t c = NewChannel("charlie");  // sort order 0

  auto ids = [](const std::vector<Channel>& list) {
    std::vector<int64_t> out;
    for (const Channel& ch : list) out.push_back(ch.ID);
    return out;
  };
  struct Case {
    const char* name;
    ChannelFilters f;
    std::vector<int64_t> want;
  } cases[] = {
      {"all by sort order then name", Filters(), {c, a, b}},
      {"enabled", Filters(true), {c, a}},
      {"disabled", Filters(false), {b}},
      {"pulled", Filters({}, {}, 2), {a}},
      {"zero source type is any", Filters({}, {}, 0, ""), {c, a, b}},
      {"group", Filters({}, {}, {}, "Sport"), {b}},
      {"search over group title", Filters({}, {}, {}, {}, "New"), {a}},
      {"search over slug", Filters({}, {}, {}, {}, "arl"), {c}},
  };
  for (const Case& tc : cases) {
    auto list = Channels(q_, tc.f);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    EXPECT_EQ(ids(*list), tc.want) << tc.name;
    // Page 1 of size 2. Total counts every match, not only the page, and the items are the first
    // two ids expected at most.
    auto page = ListChannels(q_, tc.f, 1, 2);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(page->Total, static_cast<int64_t>(tc.want.size())) << tc.name;
    std::vector<int64_t> first(tc.want.begin(), tc.want.begin() + std::min<size_t>(2, tc.want.size()));
    EXPECT_EQ(ids(page->Items), first) << tc.name;
  }
  // Page 2 of size 2 over all three channels holds only the last one, bravo.
  auto second = ListChannels(q_, {}, 2, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids(second->Items), std::vector<int64_t>{b});
  EXPECT_EQ(second->CurrentPage, 2);

  auto all = AllChannels(q_);
  ASSERT_TRUE(all.ok());
  // AllChannels ignores sort order and follows id, which here is creation order: bravo, alpha,
  // charlie.
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{b, a, c}));  // by id
  auto epg = ChannelsForEpg(q_);
  ASSERT_TRUE(epg.ok());
  // The EPG list matches the full list, disabled bravo included.
  EXPECT_EQ(ids(*epg), ids(*all));
}

TEST_P(ChannelDBTest, ChannelsInOfNoIdsRunsNoQuery) {
  NewChannel("alpha");
  int64_t b = NewChannel("bravo");
  Attrs off;
  off.Set("is_enabled", false);
  int64_t c = NewChannel("charlie", off);

  auto counter = Counter();
  // Through wraps the connection so every statement it runs is counted.
  Q q = Through(counter);
  // An empty id list returns an empty result without reaching the database.
  auto none = ChannelsIn(q, {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(counter.statements, 0);

  ChannelFilters enabled;
  enabled.Enabled = true;
  // The filters and the ids go into one statement. An id with no row, such as 999, just finds
  // nothing and does not fail.
  auto some = ChannelsIn(q, enabled, {c, b, 999});
  ASSERT_TRUE(some.ok()) << some.error().Message();
  ASSERT_EQ(some->size(), 1u);  // c is switched off, 999 does not exist
  EXPECT_EQ((*some)[0].ID, b);
  EXPECT_EQ(counter.statements, 1);
}

TEST_P(ChannelDBTest, SoftDeletedChannelIsInvisibleToEveryReader) {
  int64_t live = NewChannel("live");
  int64_t gone = NewChannel("gone");
  // The deleted channel keeps its profile and bouquet links below, so each reader must leave it
  // out itself; the links are not removed for it.
  SoftDelete("channels", gone);
  int64_t profile = NewProfile("hd", 3000);
  Link("channel_transcode_profile", "channel_id", gone, "transcode_profile_id", profile);
  int64_t bouquet = NewBouquet("b");
  Link("bouquet_channel", "bouquet_id", bouquet, "channel_id", gone);

  auto byID = FindChannel(q_, gone);
  ASSERT_TRUE(byID.ok());
  EXPECT_FALSE(*byID);
  auto bySlug = FindChannelBySlug(q_, "gone");
  ASSERT_TRUE(bySlug.ok());
  EXPECT_FALSE(*bySlug);
  auto fresh = FreshChannel(q_, gone);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(*fresh);
  auto in = ChannelsIn(q_, {}, {live, gone});
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(in->size(), 1u);
  auto list = Channels(q_, {});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  auto page = ListChannels(q_, {}, 1, 15);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 1);
  auto all = AllChannels(q_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
  auto n = CountChannels(q_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto ofProfile = ChannelsOfProfile(q_, profile);
  ASSERT_TRUE(ofProfile.ok());
  EXPECT_TRUE(ofProfile->empty());
  std::vector<Bouquet> bouquets(1);
  bouquets[0].ID = bouquet;
  // The bouquet is marked loaded even though its only linked channel is deleted, and its list
  // stays empty.
  ASSERT_OK(LoadBouquetChannels(q_, bouquets));
  EXPECT_TRUE(bouquets[0].ChannelsLoaded);
  EXPECT_TRUE(bouquets[0].Channels.empty());
}

TEST_P(ChannelDBTest, ProfilesLoadHighestBitrateFirst) {
  int64_t a = NewChannel("alpha");
  int64_t b = NewChannel("bravo");
  int64_t none = NewChannel("charlie");
  int64_t sd = NewProfile("sd", 800);
  int64_t fhd = NewProfile("fhd", 6000);
  int64_t hd = NewProfile("hd", 3000);
  Attrs gone;
  gone.Set("deleted_at", At(2026, 1, 1));
  int64_t old = NewProfile("old", 9000, gone);

  // Both syncs run in one transaction, and VEK_RETURN_IF_ERROR stops at the first failure.
  ASSERT_OK(q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(SyncChannelProfiles(tx, a, {sd, fhd, hd, old, sd}));
    return SyncChannelProfiles(tx, b, {hd});
  }));
  // The list {sd, fhd, hd, old, sd} stores four links: the repeated sd counts once, and the
  // soft-deleted profile old is still linked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_transcode_profile WHERE channel_id = ?", {a}), 4);

  std::vector<Channel> channels;
  for (int64_t id : {a, b, none}) {
    auto c = FindChannel(q_, id);
    ASSERT_TRUE(c.ok() && *c);
    channels.push_back(**c);
  }
  auto counter = Counter();
  // All three channels load in a single statement.
  ASSERT_OK(LoadTranscodeProfiles(Through(counter), channels));
  EXPECT_EQ(counter.statements, 1);
  auto suffixes = [](const Channel& c) {
    std::vector<std::string> out;
    for (const TranscodeProfile& p : c.TranscodeProfiles) out.push_back(p.Suffix);
    return out;
  };
  // The deleted profile old is left out, and the others come in bitrate order from highest: fhd
  // 6000, hd 3000, sd 800.
  EXPECT_EQ(suffixes(channels[0]), (std::vector<std::string>{"fhd", "hd", "sd"}));
  EXPECT_EQ(suffixes(channels[1]), std::vector<std::string>{"hd"});
  // A channel with no links still ends up loaded, with an empty list.
  EXPECT_TRUE(channels[2].ProfilesLoaded);
  EXPECT_TRUE(channels[2].TranscodeProfiles.empty());
  // The loader leaves the per-profile channel count unset.
  EXPECT_FALSE(channels[0].TranscodeProfiles[0].ChannelsCount);  // no count from the loader

  // The shared profile is a record of each channel's own.
  channels[1].TranscodeProfiles[0].Name = "changed";
  EXPECT_EQ(channels[0].TranscodeProfiles[1].Name, "hd");

  // FreshChannel returns the channel with its profiles already loaded.
  auto fresh = FreshChannel(q_, a);
  ASSERT_TRUE(fresh.ok() && *fresh);
  EXPECT_TRUE((*fresh)->ProfilesLoaded);
  EXPECT_EQ(suffixes(**fresh), (std::vector<std::string>{"fhd", "hd", "sd"}));

  // A missing channel: one find, no profile query.
  auto counter2 = Counter();
  // A channel that does not exist costs one find statement; no profile query follows.
  auto missing = FreshChannel(Through(counter2), 9999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(counter2.statements, 1);

  // No channels: nothing runs.
  std::vector<Channel> empty;
  auto counter3 = Counter();
  ASSERT_OK(LoadTranscodeProfiles(Through(counter3), empty));
  EXPECT_EQ(counter3.statements, 0);

  // A failing load leaves the channel loaded and empty, and says so.
  auto failing = Counter();
  // With failOn set to the link table, the profile query fails after every channel has already
  // been reset.
  failing.failOn = "channel_transcode_profile";
  std::vector<Channel> one{channels[0]};
  // The returned Error tests true, which shows the load reported its failure.
  EXPECT_TRUE(LoadTranscodeProfiles(Through(failing), one));
  EXPECT_TRUE(one[0].ProfilesLoaded);
  EXPECT_TRUE(one[0].TranscodeProfiles.empty());
}

TEST_P(ChannelDBTest, DeletingAChannelCascadesToItsLinks) {
  int64_t keep = NewChannel("keep");
  int64_t drop = NewChannel("drop");
  int64_t profile = NewProfile("hd", 3000);
  int64_t bouquet = NewBouquet("b");
  ASSERT_OK(SyncChannelProfiles(q_, drop, {profile}));
  ASSERT_OK(SyncChannelProfiles(q_, keep, {profile}));
  ASSERT_OK(SyncBouquetChannels(q_, bouquet, {drop, keep}));
  Attrs event;
  event.Set("channel_id", drop).Set("level", 2).Set("type", "t").Set("message", "m")
      .Set("created_at", At(2026, 1, 1));
  // The event row's id is used below to check that the row survived the delete with its channel
  // cleared.
  auto ev = q_.Insert("events", event, false);
  ASSERT_TRUE(ev.ok()) << ev.error().Message();

  // Removing the row outright, not the soft delete, is what the cascades below respond to.
  ASSERT_OK(ForceDeleteChannel(q_, drop));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channels WHERE id = ?", {drop}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_transcode_profile WHERE channel_id = ?", {drop}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel WHERE channel_id = ?", {drop}), 0);
  // Only the dropped channel's links go; the kept channel's link to the same profile stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_transcode_profile"), 1);
  auto left = CountBouquetChannels(q_, bouquet);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE id = ? AND channel_id IS NULL", {*ev}), 1);

  // A link to a channel that does not exist is refused by the foreign key.
  EXPECT_TRUE(SyncChannelProfiles(q_, 9999, {profile}));
}

// Runs every ChannelDBTest once for each dialect that testdb::Dialects yields, naming each run
// with DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, ChannelDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
