/*
 * Tests the JSON that Resources writes, under a configuration loaded from a fixed environment with
 * a real session tracker over an in-memory cache. Two golden tests compare the whole encoded text
 * of a channel and of a line. A table of edge cases then checks key order, absent keys and single
 * field values, and a last test covers a guide source and users. The fixture's members are
 * declared config first, so the configuration is loaded before the tracker and Resources exist and
 * is restored only after they are destroyed.
 */
#include "http/resources/resources.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cache/memory.h"
#include "clock/clock.h"
#include "config/config.h"
#include "httpx/json.h"
#include "modules/stream/attach_channel_status.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"

namespace vekplane::http::resources {
namespace {

// While alive, the process configuration is loaded from `env`.
class ScopedConfig {
 public:
  // The current configuration is copied before it is replaced. The lookup answers "" for any key
  // missing from `env`.
  explicit ScopedConfig(std::map<std::string, std::string, std::less<>> env) : saved_(*config::Get()) {
    config::Set(config::Load(
        [&env](std::string_view key) -> std::string {
          auto it = env.find(key);
          return it == env.end() ? "" : it->second;
        },
        "."));
  }
  // Restores the configuration saved at construction, so tests do not leak settings into one
  // another.
  ~ScopedConfig() { config::Set(saved_); }

 private:
  const config::Config saved_;
};

// A text that fails to parse fails the test but still returns a default Time, so the test runs on
// and reports every failure.
Time At(const char* text) {
  std::optional<Time> t = base::ParseDateTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time());
}

std::string API(const Value& v) { return httpx::Encode(v, httpx::APIEscaping); }

class ResourcesTest : public ::testing::Test {
 protected:
  // The doubled trailing slash checks that URLs built from the public URL do not repeat slashes.
  // The prefix "live" gives path names like live/news.
  ScopedConfig config_{{{"STREAM_PUBLIC_URL", "https://tv.example//"},
                        {"STREAM_PUBLIC_HOST", "media.example"},
                        {"MEDIAMTX_PATH_PREFIX", "live"}}};
  cache::Memory cache_;
  // Sessions touched through this tracker are stored in cache_ and are what AccessToken counts.
  modules::streamauth::support::ViewerSessionTracker tracker_{&cache_};
  // Declared after config_, so the URL builder reads the test configuration.
  Resources res_{&tracker_, {}};
};

// Width, Fps and ExtraArgs are left unset, so the golden text shows them as null.
models::TranscodeProfile HD() {
  models::TranscodeProfile p;
  p.ID = 1;
  p.Name = "HD";
  p.Suffix = "720p";
  p.VideoCodec = 2;
  p.Height = 720;
  p.VideoBitrateKbps = 2500;
  p.Preset = "veryfast";
  p.AudioCodec = 2;
  p.AudioBitrateKbps = 128;
  p.CreatedAt = At("2026-01-01T00:00:00Z");
  p.UpdatedAt = At("2026-01-01T00:00:01Z");
  return p;
}

// Sets every field, so together with HD it covers both the null and the written form of each
// optional one.
models::TranscodeProfile SD() {
  models::TranscodeProfile p;
  p.ID = 2;
  p.Name = "SD";
  p.Suffix = "360p";
  p.VideoCodec = 3;
  p.Width = 640;
  p.Height = 360;
  p.VideoBitrateKbps = 800;
  p.Fps = 25;
  p.Preset = "fast";
  p.AudioCodec = 3;
  p.AudioBitrateKbps = 64;
  p.ExtraArgs = "-tune zerolatency";
  p.CreatedAt = At("2026-01-01T00:00:02Z");
  p.UpdatedAt = At("2026-01-01T00:00:03Z");
  return p;
}

// A pulled channel with a backup it is on, a watermark image, two profiles
// and a live status.
models::Channel Golden() {
  // SourceSwitchedAt and LogoURL are left unset, and IsPublic and OnDemand keep their defaults, so
  // the golden text shows null and false for them.
  models::Channel c;
  c.ID = 7;
  c.Name = "News & Weather";
  c.Slug = "news";
  c.SourceType = 2;
  c.SourceURL = "rtsp://cam.example/a";
  c.PullMode = 3;
  c.SourceArgs = "-re";
  c.BackupSourceURL = "https://backup.example/b.m3u8";
  c.FailoverEnabled = true;
  // Active source 2 labels as Backup in the golden text, so active_source_url is the backup URL.
  c.ActiveSource = 2;
  // Seven fractional digits, to show the written time is cut to six.
  c.SourceFailedSince = At("2026-03-04T05:06:07.1234567Z");
  c.StreamKey = "sk1";
  c.IsEnabled = true;
  c.DvrEnabled = true;
  c.DvrRetentionHours = 24;
  c.WatermarkEnabled = true;
  // A non-empty path with the watermark enabled makes the viewer paths end in _wm and writes a
  // watermark_version.
  c.WatermarkPath = "watermarks/logo.png";
  c.WatermarkPosition = 4;
  c.WatermarkMargin = 10;
  c.WatermarkWidthPercent = 15;
  c.WatermarkOpacity = 80;
  c.GroupTitle = "Info";
  c.EpgID = "news.de";
  c.SortOrder = 3;
  c.CreatedAt = At("2026-01-02T03:04:05Z");
  c.UpdatedAt = At("2026-01-02T03:04:06Z");
  c.TranscodeProfiles = {HD(), SD()};
  c.ProfilesLoaded = true;
  modules::stream::ChannelStatusData s;
  s.ServerReachable = true;
  s.Online = true;
  s.Available = true;
  s.IngestOnline = true;
  s.OnlineSince = "2026-03-04T05:00:00Z";
  s.SourceType = "rtspSource";
  s.Viewers = 3;
  s.InboundKbps = 2100;
  s.OutboundKbps = 4200;
  s.Tracks = {"H264", "MPEG-4 Audio"};
  // Obj takes alternating keys and values, so this is two renditions, each with three fields.
  s.Renditions = Obj({"720p", Obj({"online", true, "readers", 2, "inbound_kbps", 2500}), "360p",
                      Obj({"online", false, "readers", 0, "inbound_kbps", 0})});
  // Stored in the std::any that Channel casts back; any other type would leave status out.
  c.LiveStatus = s;
  return c;
}

TEST_F(ResourcesTest, GoldenChannel) {
  const std::string want =
      R"({"id":7,"name":"News \u0026 Weather","slug":"news","path_name":"live\/news",)"
      R"("source_type":2,"source_type_text":"Pull from URL","source_url":"rtsp:\/\/cam.example\/a",)"
      R"("pull_mode":3,"pull_mode_text":"FFmpeg relay","source_args":"-re",)"
      R"("backup_source_url":"https:\/\/backup.example\/b.m3u8","failover_enabled":true,)"
      R"("failover_active":true,"active_source":2,"active_source_text":"Backup",)"
      R"("active_source_url":"https:\/\/backup.example\/b.m3u8",)"
      R"("source_failed_since":"2026-03-04T05:06:07.123456Z","source_switched_at":null,)"
      R"("stream_key":"sk1","is_enabled":true,"is_public":false,"on_demand":false,)"
      R"("dvr_enabled":true,"dvr_retention_hours":24,"watermark_enabled":true,)"
      R"("watermark_active":true,"has_watermark_image":true,"watermark_position":4,)"
      R"("watermark_position_text":"Bottom right","watermark_margin":10,)"
      R"("watermark_width_percent":15,"watermark_opacity":80,"watermark_version":"9fdae74e",)"
      R"("viewer_path_name":"live\/news_wm","group_title":"Info","logo_url":null,)"
      R"("epg_id":"news.de","sort_order":3,"created_at":"2026-01-02T03:04:05.000000Z",)"
      R"("updated_at":"2026-01-02T03:04:06.000000Z",)"
      R"("urls":{"hls":"https:\/\/tv.example\/live\/news\/index.m3u8",)"
      R"("hls_with_token":"https:\/\/tv.example\/live\/{token}\/news\/index.m3u8",)"
      R"("hls_master":"https:\/\/tv.example\/live\/news\/master.m3u8",)"
      R"("hls_master_with_token":"https:\/\/tv.example\/live\/{token}\/news\/master.m3u8",)"
      R"("vod_playlist":"https:\/\/tv.example\/vod\/news.m3u",)"
      R"("vod_playlist_with_token":"https:\/\/tv.example\/vod\/{token}\/news.m3u",)"
      R"("dvr_list":"https:\/\/tv.example\/dvr\/{token}\/news\/list",)"
      R"("dvr_get":"https:\/\/tv.example\/dvr\/{token}\/news\/get",)"
      R"("rtmp_publish":"rtmp:\/\/media.example:1935\/live\/news?key=sk1",)"
      R"("rtsp_publish":"rtsp:\/\/publisher:sk1@media.example:8554\/live\/news",)"
      R"("srt_publish":"srt:\/\/media.example:8890?streamid=publish:live\/news:publisher:sk1\u0026pkt_size=1316",)"
      R"("whip_publish":"http:\/\/media.example:8889\/live\/news\/whip",)"
      R"("rtsp_play":"rtsp:\/\/viewer:{token}@media.example:8554\/live\/news_wm",)"
      R"("srt_play":"srt:\/\/media.example:8890?streamid=read:live\/news_wm:viewer:{token}"},)"
      R"("transcode_profiles":[)"
      R"j({"id":1,"name":"HD","suffix":"720p","video_codec":2,"video_codec_text":"H.264 (libx264)",)j"
      R"("width":null,"height":720,"video_bitrate_kbps":2500,"fps":null,"preset":"veryfast",)"
      R"("audio_codec":2,"audio_codec_text":"AAC","audio_bitrate_kbps":128,"extra_args":null,)"
      R"("created_at":"2026-01-01T00:00:00.000000Z","updated_at":"2026-01-01T00:00:01.000000Z"},)"
      R"j({"id":2,"name":"SD","suffix":"360p","video_codec":3,"video_codec_text":"H.265 (libx265)",)j"
      R"("width":640,"height":360,"video_bitrate_kbps":800,"fps":25,"preset":"fast",)"
      R"("audio_codec":3,"audio_codec_text":"Opus","audio_bitrate_kbps":64,)"
      R"("extra_args":"-tune zerolatency",)"
      R"("created_at":"2026-01-01T00:00:02.000000Z","updated_at":"2026-01-01T00:00:03.000000Z"}],)"
      R"("status":{"server_reachable":true,"online":true,"available":true,"ingest_online":true,)"
      R"("online_since":"2026-03-04T05:00:00Z","source_type":"rtspSource","viewers":3,)"
      R"("inbound_kbps":2100,"outbound_kbps":4200,"tracks":["H264","MPEG-4 Audio"],)"
      R"("renditions":{"720p":{"online":true,"readers":2,"inbound_kbps":2500},)"
      R"("360p":{"online":false,"readers":0,"inbound_kbps":0}}}})";
  EXPECT_EQ(API(res_.Channel(Golden())), want);
}

// A line with two bouquets, a session limit and two live sessions.
TEST_F(ResourcesTest, GoldenLine) {
  // A fixed clock, so is_usable compares the June expiry against 1 May and reads true.
  clock::ScopedFakeTime now(At("2026-05-01T12:00:00Z"));
  models::AccessToken l;
  l.ID = 5;
  l.Name = "Hotel <lobby>";
  l.Token = "Tok123abc";
  l.IsActive = true;
  l.ExpiresAt = At("2026-06-01T00:00:00Z");
  l.MaxSessions = 2;
  l.Notes = "Room's TV";
  // A half second is written padded to six digits, .500000.
  l.LastUsedAt = At("2026-04-30T20:15:00.5Z");
  l.CreatedAt = At("2026-01-01T00:00:00Z");
  l.UpdatedAt = At("2026-01-02T00:00:00Z");
  models::Bouquet sports;
  sports.ID = 9;
  sports.Name = "Sports";
  models::Bouquet news;
  news.ID = 4;
  news.Name = "News";
  l.Bouquets = {sports, news};
  l.BouquetsLoaded = true;
  tracker_.Touch("live/news", 5, "a");
  tracker_.Touch("live/sport", 5, "b");
  tracker_.Touch("live/news", 6, "c");

  const std::string want =
      R"({"id":5,"name":"Hotel \u003Clobby\u003E","token":"Tok123abc","is_active":true,)"
      R"("is_usable":true,"expires_at":"2026-06-01T00:00:00.000000Z","max_sessions":2,)"
      R"("active_sessions":2,"notes":"Room\u0027s TV","bouquet_ids":[9,4],)"
      R"("bouquet_names":["Sports","News"],"last_used_at":"2026-04-30T20:15:00.500000Z",)"
      R"("playlist_url":"https:\/\/tv.example\/playlist\/Tok123abc.m3u",)"
      R"("xmltv_url":"https:\/\/tv.example\/xmltv\/Tok123abc.xml",)"
      R"("created_at":"2026-01-01T00:00:00.000000Z","updated_at":"2026-01-02T00:00:00.000000Z"})";
  EXPECT_EQ(API(res_.AccessToken(l)), want);
}

// The keys one record writes, in order, with their JSON values.
std::string Keys(const Object& o) {
  // Joins the key names with commas in insertion order, so a test can compare key order with one
  // string.
  std::string out;
  for (const base::ObjectMember& m : o) out += (out.empty() ? "" : ",") + m.key;
  return out;
}

TEST_F(ResourcesTest, EdgeCases) {
  // The .700 fraction places now mid-second, so the programme cases can show is_now cutting to
  // whole seconds.
  const Time now = At("2026-05-01T12:00:00.700Z");
  clock::ScopedFakeTime frozen(now);
  // Separates a missing key, "<absent>", from a key written as null, "null".
  auto field = [](const Object& o, std::string_view key) {
    const Value* v = o.Get(key);
    return v == nullptr ? std::string("<absent>") : API(*v);
  };
  models::AccessToken line;
  line.Token = "t";
  line.IsActive = true;
  models::AccessToken loaded = line;
  loaded.BouquetsLoaded = true;
  models::AccessToken due = line;
  // Expiring exactly at now still counts as usable; one microsecond earlier does not, while
  // is_active stays true.
  due.ExpiresAt = now;
  models::AccessToken past = line;
  past.ExpiresAt = now.Add(std::chrono::microseconds(-1));

  models::Channel plain;
  plain.Slug = "a";
  plain.SourceType = 2;
  plain.SourceURL = "srt://x";
  models::Channel wmNoImage = plain;
  wmNoImage.WatermarkEnabled = true;
  models::Channel imageOff = plain;
  imageOff.WatermarkPath = "w.png";
  models::Channel pushFailover = plain;
  pushFailover.SourceType = 1;
  pushFailover.FailoverEnabled = true;
  pushFailover.BackupSourceURL = "srt://b";
  models::Channel emptyBackup = plain;
  emptyBackup.ActiveSource = 2;
  // An empty backup URL while on the backup, to show the fallback to the primary URL.
  emptyBackup.BackupSourceURL = "";
  models::Channel odd = plain;
  // Out-of-range numbers on both sides of the valid positions (9 and 0) and an unknown pull mode,
  // to show their fallback labels.
  odd.WatermarkPosition = 9;
  odd.PullMode = 7;
  models::Channel zero = plain;
  zero.WatermarkPosition = 0;
  models::Channel noProfiles = plain;
  // Loaded but empty, so transcode_profiles must be [] rather than absent.
  noProfiles.ProfilesLoaded = true;
  models::TranscodeProfile codec0;
  models::Bouquet bare;
  models::Bouquet counted;
  // A count of 0 that is set must still be written, unlike an unset count.
  counted.ChannelsCount = 0;
  counted.AccessTokensCount = 3;
  counted.ChannelsLoaded = true;

  models::EpgProgramme justStarted;
  justStarted.StartsAt = At("2026-05-01T12:00:00.100Z");
  justStarted.EndsAt = At("2026-05-01T13:00:00Z");
  models::EpgProgramme endsNow;
  endsNow.StartsAt = At("2026-05-01T11:00:00Z");
  endsNow.EndsAt = At("2026-05-01T12:00:00.900Z");
  models::EpgProgramme airing;
  airing.StartsAt = At("2026-05-01T11:59:59.999Z");
  airing.EndsAt = At("2026-05-01T12:00:01Z");

  // The third field is the address, which RecordingSegment must leave out. A whole duration of 2
  // must encode as 2.0.
  services::Recording twoSeconds{"2026-05-01T10:00:00.5Z", 2, "http://playback/x"};
  services::Recording fraction{"2026-05-01T10:00:00Z", 1.25, ""};

  struct Case {
    std::string what, got, want;
  };
  // Each case pairs a description with the value produced and the text expected, so a failure
  // names the case.
  const Case cases[] = {
      {"line without bouquets: no lists, last_used_at after notes", Keys(res_.AccessToken(line)),
       "id,name,token,is_active,is_usable,expires_at,max_sessions,active_sessions,notes,"
       "last_used_at,playlist_url,xmltv_url,created_at,updated_at"},
      {"line with no bouquets loaded", field(res_.AccessToken(loaded), "bouquet_ids") + " " +
                                           field(res_.AccessToken(loaded), "bouquet_names"),
       "[] []"},
      {"expiry equal to now", field(res_.AccessToken(due), "is_usable"), "true"},
      {"past its expiry", field(res_.AccessToken(past), "is_active") + " " +
                              field(res_.AccessToken(past), "is_usable"),
       "true false"},
      {"public URL with trailing slashes", field(res_.AccessToken(line), "playlist_url"),
       R"("https:\/\/tv.example\/playlist\/t.m3u")"},
      {"watermark on, no image",
       field(res_.Channel(wmNoImage), "watermark_active") + field(res_.Channel(wmNoImage), "has_watermark_image") +
           field(res_.Channel(wmNoImage), "watermark_version") + field(res_.Channel(wmNoImage), "viewer_path_name"),
       R"(falsefalsenull"live\/a")"},
      {"image, watermark off",
       field(res_.Channel(imageOff), "has_watermark_image") + field(res_.Channel(imageOff), "watermark_active"),
       "truefalse"},
      {"push with failover", field(res_.Channel(pushFailover), "failover_active"), "false"},
      {"on backup with an empty backup URL",
       field(res_.Channel(emptyBackup), "active_source_url") + field(res_.Channel(emptyBackup), "active_source_text"),
       R"("srt:\/\/x""Backup")"},
      {"position 9", field(res_.Channel(odd), "watermark_position_text"), R"("Top right")"},
      {"position 0", field(res_.Channel(zero), "watermark_position_text"), R"("Top right")"},
      {"pull mode 7", field(res_.Channel(odd), "pull_mode_text"), R"("Auto")"},
      {"video codec 0", field(res_.TranscodeProfile(codec0), "video_codec_text"), R"j("H.264 (libx264)")j"},
      {"audio codec 0", field(res_.TranscodeProfile(codec0), "audio_codec_text"), R"("AAC")"},
      {"profile without a count", field(res_.TranscodeProfile(codec0), "channels_count"), "<absent>"},
      {"channel without profiles or status", field(res_.Channel(plain), "transcode_profiles") +
                                                  field(res_.Channel(plain), "status"),
       "<absent><absent>"},
      {"channel linked to no profile", field(res_.Channel(noProfiles), "transcode_profiles"), "[]"},
      {"status is the last key", Keys(res_.Channel(Golden())).substr(Keys(res_.Channel(Golden())).rfind(",urls")),
       ",urls,transcode_profiles,status"},
      {"bare bouquet", Keys(res_.Bouquet(bare)), "id,name,description,sort_order,created_at,updated_at"},
      {"counted bouquet", API(res_.Bouquet(counted)),
       R"({"id":0,"name":"","description":null,"sort_order":0,"channels_count":0,)"
       R"("access_tokens_count":3,"channel_ids":[],"created_at":null,"updated_at":null})"},
      {"programme started within this second", field(res_.EpgProgramme(justStarted, now), "is_now"), "false"},
      {"programme ending this second", field(res_.EpgProgramme(endsNow, now), "is_now"), "false"},
      {"programme around this second", field(res_.EpgProgramme(airing, now), "is_now"), "true"},
      {"recording of 2 seconds", API(res_.RecordingSegment(twoSeconds)),
       R"({"start":"2026-05-01T10:00:00.5Z","duration":2.0})"},
      {"recording of 1.25 seconds", API(res_.RecordingSegment(fraction)),
       R"({"start":"2026-05-01T10:00:00Z","duration":1.25})"},
  };
  // The description is streamed into the failure message, so each failing case is reported by
  // name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(ResourcesTest, GuideSourceAndUser) {
  // LastImportedAt and UpdatedAt are left unset, so both must encode as null.
  models::EpgSource s;
  s.ID = 3;
  s.Name = "Guide";
  s.URL = "https://guide.example/x.xml.gz";
  s.IsEnabled = true;
  s.LastError = "HTTP 500 while downloading";
  s.ProgrammesCount = 120;
  s.ChannelsMatched = 4;
  s.CreatedAt = At("2026-01-01T00:00:00Z");
  EXPECT_EQ(API(res_.EpgSource(s)),
            R"({"id":3,"name":"Guide","url":"https:\/\/guide.example\/x.xml.gz","is_enabled":true,)"
            R"("last_imported_at":null,"last_error":"HTTP 500 while downloading",)"
            R"("programmes_count":120,"channels_matched":4,)"
            R"("created_at":"2026-01-01T00:00:00.000000Z","updated_at":null})");

  models::User ada;
  ada.ID = 1;
  ada.Name = "Ada";
  ada.Email = "ada@example.com";
  // Set only to show that neither value appears in the user's JSON.
  ada.Password = "$2y$04$secret-hash";
  ada.RememberToken = "remember-me";
  // Copies ada but with another ID, so the name and email stay Ada's and only is_me and
  // tokens_count differ.
  models::User bob = ada;
  bob.ID = 2;
  bob.TokensCount = 3;
  const std::string adaJSON = API(res_.User(ada, &ada));
  EXPECT_EQ(adaJSON, R"({"id":1,"name":"Ada","email":"ada@example.com","is_me":true,)"
                     R"("created_at":null,"updated_at":null})");
  EXPECT_EQ(API(res_.User(bob, &ada)), R"({"id":2,"name":"Ada","email":"ada@example.com","tokens_count":3,)"
                                       R"("is_me":false,"created_at":null,"updated_at":null})");
  // The two texts share every byte before is_me, so the key sits at the same offset. A null `me`
  // changes only its value to false, not the key order.
  EXPECT_EQ(API(res_.User(ada, nullptr)).find("\"is_me\":false"), adaJSON.find("\"is_me\":true"));
}

}  // namespace
}  // namespace vekplane::http::resources
