/*
 * Checks PathConfigBuilder against literal expected configurations built from the testsupport
 * channel and profile makers. Each test starts from the default configuration through the
 * fixture's ScopedConfig, so paths are named under the prefixes "live" and "probe" unless a test
 * installs its own. Expected relay and transcode commands come from a separate
 * FfmpegCommandBuilder, so these tests check where the commands go, not what they contain.
 * Table-driven tests use SCOPED_TRACE to name the failing case.
 */
#include "modules/stream/support/paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "httpx/json.h"
#include "modules/stream/support/source_url.h"
#include "modules/stream/support/testsupport.h"

namespace vekplane::modules::stream::support {

// Failure messages show a configuration as JSON.
void PrintTo(const NamedPathConfig& p, std::ostream* os) {
  *os << p.Name << " " << httpx::Encode(Value(p.Config), httpx::PlainEscaping);
}
// Needed by EXPECT_EQ on single configurations and on vectors of them; the name and every key and
// value must match.
bool operator==(const NamedPathConfig& a, const NamedPathConfig& b) {
  return a.Name == b.Name && a.Config == b.Config;
}

namespace {

using testsupport::Channel;
using testsupport::Load;
using testsupport::Profile;
using testsupport::PullChannel;
using testsupport::ScopedConfig;

// Adds the "source" publisher key to the given keys, which is the shape shared by push ingests and
// by every output path.
Map Publisher(Map extra = {}) {
  extra.emplace("source", Value("publisher"));
  return extra;
}

class PathConfigTest : public ::testing::Test {
 protected:
  // Installs the default configuration for each test and restores the previous one afterwards.
  ScopedConfig config_;
  PathConfigBuilder paths_;
  // Builds the expected commands from the same channel, independently of the builder's own Ffmpeg
  // member.
  FfmpegCommandBuilder ffmpeg_;
};

// A push channel with no DVR, watermark or profiles yields exactly one path, fed by a publisher
// and not recorded.
TEST_F(PathConfigTest, PushChannelAlone) {
  EXPECT_EQ(paths_.Build(Channel()),
            (std::vector<NamedPathConfig>{{"live/news", Publisher({{"record", Value(false)}})}}));
}

// Retention hours of zero or below fall back to one hour; a channel without DVR gets only "record"
// false, whatever its hours.
TEST_F(PathConfigTest, RecordKeys) {
  struct Case {
    bool dvr;
    int64_t hours;
    Map want;
  } cases[] = {
      {true, 72, {{"record", Value(true)}, {"recordDeleteAfter", Value("72h")}}},
      {true, 0, {{"record", Value(true)}, {"recordDeleteAfter", Value("1h")}}},
      {true, -5, {{"record", Value(true)}, {"recordDeleteAfter", Value("1h")}}},
      {false, 72, {{"record", Value(false)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    models::Channel ch = Channel();
    ch.DvrEnabled = c.dvr;
    ch.DvrRetentionHours = c.hours;
    std::vector<NamedPathConfig> got = paths_.Build(ch);
    ASSERT_EQ(got.size(), 1u);
    // The record keys land beside the publisher source on the lone ingest path.
    EXPECT_EQ(got[0].Config, Publisher(c.want));
  }
}

// Walks the source decision through pull modes and URL shapes, and checks the ingest configuration
// that each outcome produces.
TEST_F(PathConfigTest, NativeOrRelayedSource) {
  struct Case {
    int64_t pullMode;
    std::string url;
    bool relayed;
  } cases[] = {
      {1, "rtmp://origin/app/key", false},
      {1, "rtsp://cam/feed", false},
      {1, "rtsps://cam/feed", false},
      {1, "rtmps://origin/app", false},
      {1, "srt://origin:9000", false},
      {1, "udp://239.0.0.1:1234", false},
      {1, "whep://h/x/whep", false},
      {1, "wheps://h/x/whep", false},
      {1, "Rtmp://origin/app/key", false},
      {1, "http://cdn.example/live/index.M3U8?token=a.ts", false},
      {1, "https://cdn.example/live/index%2Em3u8", false},  // the decoded path counts
      {1, "http://cdn.example/live/seg.ts", true},
      {1, "http://cdn.example/live.ts?x=.m3u8", true},      // the query does not count
      {1, "http://cdn.example:port/live/index.m3u8", true},  // does not parse
      {1, "http://cdn.example/live/%zz.m3u8", true},          // does not parse
      {1, "http://cdn ex/live/index.m3u8", true},             // does not parse
      {1, "rtp://239.0.0.1:5004", true},
      {1, "/media/clip.ts", true},
      {1, "", true},
      {0, "http://cdn.example/live/seg.ts", true},  // outside the list: as Auto
      {2, "http://cdn.example/live/seg.ts", false},
      {2, "", false},
      {3, "rtsp://cam/feed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pullMode << " " << c.url);
    models::Channel ch = PullChannel(c.url, c.pullMode);
    // OnDemand is set so that a native source visibly carries "sourceOnDemand" true.
    ch.OnDemand = true;
    EXPECT_EQ(paths_.UsesFfmpegVudid(ch), c.relayed);
    // A relayed source becomes a publisher started by runOnInit with runOnInitRestart set; a
    // native one keeps its URL, with the scheme lower-cased.
    const Map want = c.relayed ? Map{{"source", Value("publisher")},
                                     {"runOnInit", Value(ffmpeg_.Vudid(ch))},
                                     {"runOnInitRestart", Value(true)},
                                     {"record", Value(false)}}
                               : Map{{"source", Value(lowerScheme(c.url))},
                                     {"sourceOnDemand", Value(true)},
                                     {"record", Value(false)}};
    std::vector<NamedPathConfig> got = paths_.Build(ch);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (NamedPathConfig{"live/news", want}));
  }
  // A push channel is never relayed, whatever its URL; a given URL replaces
  // the active one in the decision.
  models::Channel push = PullChannel("http://x/seg.ts");
  // SourceType 1 is what testsupport's Channel() uses for a push channel.
  push.SourceType = 1;
  EXPECT_FALSE(paths_.UsesFfmpegVudid(push));
  // A native URL passed in overrides a relayed active URL, and an empty URL passed in overrides a
  // native active URL and is relayed.
  EXPECT_FALSE(paths_.UsesFfmpegVudid(PullChannel("http://x/seg.ts"), "rtmp://x/y"));
  EXPECT_TRUE(paths_.UsesFfmpegVudid(PullChannel("rtmp://x/y"), ""));
}

// Checks that only the scheme is lower-cased: host and path keep their case, on the ingest and on
// the probe alike.
TEST_F(PathConfigTest, NativeSourceSchemeIsWrittenInLowerCase) {
  models::Channel ch = PullChannel("RTSP://Cam.Example/Feed");
  std::vector<NamedPathConfig> got = paths_.Build(ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Config.at("source"), Value("rtsp://Cam.Example/Feed"));
  // The probe's native source too.
  ch.BackupSourceURL = "rtmp://backup/app";
  ch.FailoverEnabled = true;
  // Switching to the backup moves the ingest onto it, so the primary now appears on the probe
  // path, which is the second entry.
  ch.ActiveSource = 2;
  got = paths_.Build(ch);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Config.at("source"), Value("rtsp://Cam.Example/Feed"));
}

// On the backup, the ingest pulls the backup URL with the channel's recording keys, while the
// probe watches the primary, relayed or native, and never records.
TEST_F(PathConfigTest, OnBackupTheIngestUsesTheBackupAndAProbeWatchesThePrimary) {
  struct Case {
    std::string name;
    std::string primary, backup;
    bool relayedProbe;
  } cases[] = {
      {"native probe", "RTMP://primary/app", "rtmp://backup/app", false},
      {"relayed probe", "http://primary/seg.ts", "rtmp://backup/app", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Channel ch = PullChannel(c.primary);
    ch.BackupSourceURL = c.backup;
    ch.FailoverEnabled = true;
    ch.ActiveSource = 2;
    ch.DvrEnabled = true;
    ch.DvrRetentionHours = 24;
    std::vector<NamedPathConfig> got = paths_.Build(ch);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (NamedPathConfig{"live/news",
                                       {{"source", Value(c.backup)},
                                        {"sourceOnDemand", Value(false)},
                                        {"record", Value(true)},
                                        {"recordDeleteAfter", Value("24h")}}}));
    // The probe's relay publishes to the probe path name, "probe/news" under the default prefix.
    const Map probe =
        c.relayedProbe
            ? Map{{"source", Value("publisher")},
                  {"runOnInit", Value(ffmpeg_.VudidURL(ch, c.primary, "probe/news"))},
                  {"runOnInitRestart", Value(true)},
                  {"record", Value(false)}}
            : Map{{"source", Value(lowerScheme(c.primary))},
                  {"sourceOnDemand", Value(false)},
                  {"record", Value(false)}};
    EXPECT_EQ(got[1], (NamedPathConfig{"probe/news", probe}));
  }
}

// Any one of a missing or empty backup URL, failover switched off, or the primary being active
// drops the probe; the ingest source shows which URL is in use.
TEST_F(PathConfigTest, ProbeOnlyWhileOnBackupWithFailover) {
  struct Case {
    std::string name;
    std::function<void(models::Channel&)> change;
    std::string ingestSource;
  } cases[] = {
      {"backup URL missing", [](models::Channel& c) { c.BackupSourceURL.reset(); },
       "rtmp://primary/app"},
      {"backup URL empty", [](models::Channel& c) { c.BackupSourceURL = ""; },
       "rtmp://primary/app"},
      {"failover off", [](models::Channel& c) { c.FailoverEnabled = false; },
       "rtmp://backup/app"},
      {"on the primary", [](models::Channel& c) { c.ActiveSource = 1; }, "rtmp://primary/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Channel ch = PullChannel("rtmp://primary/app");
    ch.BackupSourceURL = "rtmp://backup/app";
    ch.FailoverEnabled = true;
    ch.ActiveSource = 2;
    // Each case changes one field of a channel that would otherwise have a probe.
    c.change(ch);
    std::vector<NamedPathConfig> got = paths_.Build(ch);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Config.at("source"), Value(c.ingestSource));
  }
}

// A channel with every feature switched on yields five paths in a fixed order: ingest, probe,
// watermark, then renditions in profile order.
TEST_F(PathConfigTest, WatermarkAndProfilesInPathOrder) {
  models::Channel ch = PullChannel("http://primary/seg.ts");
  ch.BackupSourceURL = "rtmp://backup/app";
  ch.FailoverEnabled = true;
  ch.ActiveSource = 2;
  ch.DvrEnabled = true;
  ch.DvrRetentionHours = 72;
  ch.WatermarkEnabled = true;
  ch.WatermarkPath = "watermarks/logo.png";
  Load(ch, {Profile("720p"), Profile("480p")});
  const Map record{{"record", Value(true)}, {"recordDeleteAfter", Value("72h")}};

  std::vector<NamedPathConfig> got = paths_.Build(ch);
  ASSERT_EQ(got.size(), 5u);
  // The watermarked output carries the recording; the ingest never records.
  EXPECT_EQ(got[0], (NamedPathConfig{
                        "live/news",
                        {{"source", Value("rtmp://backup/app")},
                         {"sourceOnDemand", Value(false)},
                         {"record", Value(false)},
                         {"runOnOnline", Value(ffmpeg_.Transcode(ch, ch.TranscodeProfiles))},
                         {"runOnOnlineRestart", Value(true)}}}));
  // The transcode command for a watermark carries an ffmpeg filter graph.
  EXPECT_NE(got[0].Config.at("runOnOnline").if_string()->find("-filter_complex"),
            std::string::npos);
  EXPECT_EQ(got[1].Name, "probe/news");
  // The watermarked output and every rendition carry the same 72-hour recording keys.
  EXPECT_EQ(got[2], (NamedPathConfig{"live/news_wm", Publisher(record)}));
  EXPECT_EQ(got[3], (NamedPathConfig{"live/news_720p", Publisher(record)}));
  EXPECT_EQ(got[4], (NamedPathConfig{"live/news_480p", Publisher(record)}));
  EXPECT_EQ(paths_.PathNames(ch),
            (std::vector<std::string>{"live/news", "probe/news", "live/news_wm", "live/news_720p",
                                      "live/news_480p"}));
}

// A watermark needs both the flag and an image path; only then, or with a profile, does the ingest
// get a transcode command, and with DVR off the ingest records in no case.
TEST_F(PathConfigTest, TranscodeKeysOnlyWithProfilesOrWatermark) {
  struct Case {
    std::string name;
    bool watermarkOn;
    std::string image;
    std::vector<models::TranscodeProfile> profiles;
    std::vector<std::string> names;
    bool transcode;
  } cases[] = {
      {"watermark without profiles", true, "logo.png", {}, {"live/news", "live/news_wm"}, true},
      {"watermark on without an image", true, "", {}, {"live/news"}, false},
      {"watermark off with an image", false, "logo.png", {}, {"live/news"}, false},
      {"profiles only", false, "", {Profile("hd")}, {"live/news", "live/news_hd"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Channel ch = Channel();
    ch.WatermarkEnabled = c.watermarkOn;
    ch.WatermarkPath = c.image;
    Load(ch, c.profiles);
    std::vector<NamedPathConfig> got = paths_.Build(ch);
    EXPECT_EQ(paths_.PathNames(ch), c.names);
    ASSERT_FALSE(got.empty());
    const Map& ingest = got[0].Config;
    EXPECT_EQ(ingest.contains("runOnOnline"), c.transcode);
    EXPECT_EQ(ingest.contains("runOnOnlineRestart"), c.transcode);
    EXPECT_EQ(ingest.at("record"), Value(false));
  }
}

// ProfilesLoaded stays false, so the profile list counts as empty: no rendition paths and no
// transcode command.
TEST_F(PathConfigTest, UnloadedProfileListGivesNoRenditions) {
  // The link table may hold profiles, but nothing was loaded into the record.
  models::Channel ch = Channel();
  ASSERT_FALSE(ch.ProfilesLoaded);
  std::vector<NamedPathConfig> got = paths_.Build(ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Config.contains("runOnOnline"));
  EXPECT_EQ(paths_.PathNames(ch), (std::vector<std::string>{"live/news"}));
}

TEST_F(PathConfigTest, NamesFollowThePrefixes) {
  // A local ScopedConfig replaces the fixture's configuration for the rest of the test; both
  // prefixes change the names, while the rendition suffix stays.
  ScopedConfig config({{"MEDIAMTX_PATH_PREFIX", "tv"}, {"MEDIAMTX_PROBE_PREFIX", "check"}});
  models::Channel ch = PullChannel("rtmp://primary/app");
  ch.BackupSourceURL = "rtmp://backup/app";
  ch.FailoverEnabled = true;
  ch.ActiveSource = 2;
  Load(ch, {Profile("hd")});
  EXPECT_EQ(paths_.PathNames(ch), (std::vector<std::string>{"tv/news", "check/news", "tv/news_hd"}));
}

}  // namespace
}  // namespace vekplane::modules::stream::support
