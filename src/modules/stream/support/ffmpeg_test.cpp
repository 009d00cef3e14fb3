/*
 * Pins the exact shell text that FfmpegCommandBuilder produces for relays (Vudid, VudidURL) and
 * transcodes (Transcode), and checks that SplitWords turns it back into the intended argument
 * list. Each test builds a channel or profiles with the testsupport helpers under a ScopedConfig;
 * tests that need other settings pass them to it as name and value pairs. Free text is
 * single-quoted, with each apostrophe inside written as '\''. The watermark tests compare only the
 * filter graph word, found with WordAfter. The helpers schemeOf and joinNonEmpty are tested at the
 * end.
 */
#include "modules/stream/support/ffmpeg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "modules/stream/support/testsupport.h"

namespace vekplane::modules::stream::support {
namespace {

using testsupport::Channel;
using testsupport::Profile;
using testsupport::PullChannel;
using testsupport::ScopedConfig;
using testsupport::SplitWords;
using Words = std::vector<std::string>;

// This is the common start of every command under the settings these tests use: the log level is
// quoted even without special characters, while a plain binary name is written bare.
constexpr std::string_view kHead = "ffmpeg -hide_banner -nostdin -loglevel 'warning'";
// The ingest input, with its leading blank, that every transcode of Channel() reads.
constexpr std::string_view kIngestInput = " -rtsp_transport tcp -i 'rtsp://127.0.0.1:8554/live/news'";
// The relay output for "live/news" is one quoted word, so the split keeps its "?" and "&" inside
// the URL.
constexpr std::string_view kSrtNews =
    "'srt://127.0.0.1:8890?streamid=publish:live/news&pkt_size=1316'";

std::string Head() { return std::string(kHead); }

// The word after `flag` in the split command; "" when missing.
std::string WordAfter(const std::string& command, std::string_view flag) {
  // A command that does not split (an unbalanced quote) gives "", which then fails any comparison
  // with a real word.
  std::optional<Words> words = SplitWords(command);
  if (!words) return "";
  // The loop stops one short of the end, so a flag in last place, with no word after it, also
  // yields "". The first match wins.
  for (size_t i = 0; i + 1 < words->size(); ++i) {
    if ((*words)[i] == flag) return (*words)[i + 1];
  }
  return "";
}

// Opacity 80 shows as aa=0.8 and width 15 as iw*0.15 in the graph. Position 2 with margin 24 gives
// overlay=x=W-w-24:y=24.
models::Channel Watermarked() {
  models::Channel c = Channel();
  c.WatermarkEnabled = true;
  c.WatermarkPath = "watermarks/logo.png";
  c.WatermarkOpacity = 80;
  c.WatermarkWidthPercent = 15;
  c.WatermarkPosition = 2;
  c.WatermarkMargin = 24;
  return c;
}

// Quoting is read as a POSIX shell reads it. Nothing is special inside single quotes, and a
// backslash outside quotes keeps the next character. Inside double quotes \" gives a quote but \x
// stays two characters, and '' is kept as an empty word.
TEST(SplitWordsTest, FollowsShellQuoting) {
  EXPECT_EQ(SplitWords("a  'b c' d\\ e \"f\\\"g\\x\" 'it'\\''s' ''"),
            (Words{"a", "b c", "d e", "f\"g\\x", "it's", ""}));
  // An unclosed quote or a trailing backslash gives no words at all, not a partial split.
  EXPECT_FALSE(SplitWords("'open").has_value());
  EXPECT_FALSE(SplitWords("trailing\\").has_value());
}

// An RTSP source gets "-rtsp_transport tcp" before "-i". The relay copies the streams into MPEG-TS
// sent over SRT to the channel's publish path, with pkt_size 1316.
TEST(FfmpegCommandTest, RelayExample) {
  ScopedConfig config;
  FfmpegCommandBuilder ffmpeg;
  EXPECT_EQ(ffmpeg.Vudid(PullChannel("rtsp://192.0.2.10/cam")),
            "ffmpeg -hide_banner -nostdin -loglevel 'warning' -rtsp_transport tcp -i "
            "'rtsp://192.0.2.10/cam' -c copy -f mpegts "
            "'srt://127.0.0.1:8890?streamid=publish:live/news&pkt_size=1316'");
}

// A bitrate of 2500 gives maxrate 2750k (110 percent) and bufsize 5000k (twice). An unset fps
// gives -g 50 and -keyint_min 25. With width and height both set, the -vf scales to exactly
// 1280:720, and the output path is the ingest path plus "_720p".
TEST(FfmpegCommandTest, TranscodeExample) {
  ScopedConfig config;
  models::TranscodeProfile p = Profile("720p");
  p.Width = 1280;
  p.Height = 720;
  EXPECT_EQ(FfmpegCommandBuilder().Transcode(Channel(), {p}),
            "ffmpeg -hide_banner -nostdin -loglevel 'warning' -rtsp_transport tcp -i "
            "'rtsp://127.0.0.1:8554/live/news' -map 0:v:0 -map 0:a:0? -c:v libx264 -preset "
            "'veryfast' -b:v 2500k -maxrate 2750k -bufsize 5000k -vf 'scale=1280:720' -g 50 "
            "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -f rtsp "
            "-rtsp_transport tcp 'rtsp://127.0.0.1:8554/live/news_720p'");
}

// Under a watermark, one graph takes the logo as input 1 and scales its alpha by the opacity.
// scale2ref sizes it against the picture, overlay places it, and split gives one branch for the
// main "_wm" output plus one per profile.
TEST(FfmpegCommandTest, WatermarkExampleAndFullCommand) {
  ScopedConfig config;
  models::TranscodeProfile sized = Profile("a");
  sized.Width = 1280;
  sized.Height = 720;
  models::TranscodeProfile copy = Profile("b");
  copy.VideoCodec = 1;  // a filtered picture cannot be copied: encoded with libx264
  // [v0] feeds the main output, [v1] is scaled for profile a inside the graph, and [v2] for b goes
  // unscaled, so no rendition carries a -vf.
  const std::string graph =
      "[1:v]format=rgba,colorchannelmixer=aa=0.8[wm0];[wm0][0:v]scale2ref=w='iw*0.15':h='ow/"
      "mdar'[wm][base];[base][wm]overlay=x=W-w-24:y=24[marked];[marked]split=3[v0][v1][v2];[v1]"
      "scale=1280:720[v1]";
  // Both renditions share this text up to the profile name; profile b, though set to copy, gets
  // the full libx264 settings.
  const std::string rendition =
      " -c:v libx264 -preset 'veryfast' -b:v 2500k -maxrate 2750k -bufsize 5000k -g 50 "
      "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -f rtsp "
      "-rtsp_transport tcp 'rtsp://127.0.0.1:8554/live/news_";
  const std::string cmd = FfmpegCommandBuilder().Transcode(Watermarked(), {sized, copy});
  // The graph is quoted with each apostrophe as '\''. The main output encodes at CRF 23 capped by
  // maxrate 6000k, with bufsize twice that, and copies the audio.
  EXPECT_EQ(cmd, Head() + std::string(kIngestInput) +
                     " -i 'http://127.0.0.1:8000/api/internal/watermark/42?v=9fdae74e6115'"
                     " -filter_complex '" + base::ReplaceAll(graph, "'", "'\\''") + "'" +
                     " -map [v0] -map 0:a:0? -c:v libx264 -preset 'veryfast' -crf 23 -maxrate "
                     "6000k -bufsize 12000k -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt "
                     "yuv420p -c:a copy -f rtsp -rtsp_transport tcp "
                     "'rtsp://127.0.0.1:8554/live/news_wm'" +
                     " -map [v1] -map 0:a:0?" + rendition + "a'" +
                     " -map [v2] -map 0:a:0?" + rendition + "b'");
  // Splitting gives back the graph exactly, so its quoting round-trips.
  EXPECT_EQ(WordAfter(cmd, "-filter_complex"), graph);
}

// Each case edits the watermarked channel and compares only the graph. Opacity is held within 1 to
// 100 percent and written as a fraction, and the logo width is capped at the full picture width.
TEST(FfmpegCommandTest, WatermarkFilterGraphs) {
  ScopedConfig config;
  struct Case {
    std::string name;
    std::function<void(models::Channel&)> change;
    int profiles;  // each 640x360 when `sized`
    bool sized;
    std::string graph;
  } cases[] = {
      {"opacity above 100 is 1", [](models::Channel& c) { c.WatermarkOpacity = 150; }, 0, false,
       "[1:v]format=rgba,colorchannelmixer=aa=1[wm0];[wm0][0:v]scale2ref=w='iw*0.15':h='ow/mdar'"
       "[wm][base];[base][wm]overlay=x=W-w-24:y=24[marked];[marked]split=1[v0]"},
      {"opacity 0 is 1 percent",
       [](models::Channel& c) {
         // Opacity 0 is raised to aa=0.01. Width 0 drops scale2ref, so the overlay takes
         // [0:v][wm0] directly at the logo's own size.
         c.WatermarkOpacity = 0;
         c.WatermarkWidthPercent = 0;
       },
       0, false,
       "[1:v]format=rgba,colorchannelmixer=aa=0.01[wm0];[0:v][wm0]overlay=x=W-w-24:y=24[marked];"
       "[marked]split=1[v0]"},
      {"width above 100 is the full width, opacity 5",
       [](models::Channel& c) {
         // 250 percent is capped to iw*1, opacity 5 gives aa=0.05, and one profile makes split=2.
         c.WatermarkWidthPercent = 250;
         c.WatermarkOpacity = 5;
       },
       1, false,
       "[1:v]format=rgba,colorchannelmixer=aa=0.05[wm0];[wm0][0:v]scale2ref=w='iw*1':h='ow/mdar'"
       "[wm][base];[base][wm]overlay=x=W-w-24:y=24[marked];[marked]split=2[v0][v1]"},
      {"position outside the list is top right, sized profiles scaled in the graph",
       [](models::Channel& c) { c.WatermarkPosition = 9; }, 2, true,
       "[1:v]format=rgba,colorchannelmixer=aa=0.8[wm0];[wm0][0:v]scale2ref=w='iw*0.15':h='ow/"
       "mdar'[wm][base];[base][wm]overlay=x=W-w-24:y=24[marked];[marked]split=3[v0][v1][v2];"
       "[v1]scale=640:360[v1];[v2]scale=640:360[v2]"},
      {"bottom left, negative margin", [](models::Channel& c) {
         // Position 3 is bottom left; the negative margin is written as 0 on both axes (x=0,
         // H-h-0).
         c.WatermarkPosition = 3;
         c.WatermarkMargin = -4;
       }, 0, false,
       "[1:v]format=rgba,colorchannelmixer=aa=0.8[wm0];[wm0][0:v]scale2ref=w='iw*0.15':h='ow/"
       "mdar'[wm][base];[base][wm]overlay=x=0:y=H-h-0[marked];[marked]split=1[v0]"},
      {"center", [](models::Channel& c) { c.WatermarkPosition = 5; }, 0, false,
       "[1:v]format=rgba,colorchannelmixer=aa=0.8[wm0];[wm0][0:v]scale2ref=w='iw*0.15':h='ow/"
       "mdar'[wm][base];[base][wm]overlay=x=(W-w)/2:y=(H-h)/2[marked];[marked]split=1[v0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Channel ch = Watermarked();
    c.change(ch);
    std::vector<models::TranscodeProfile> profiles;
    // Sized cases give each profile 640x360, so the graph gains a scale branch per profile;
    // unsized ones add only split outputs.
    for (int i = 0; i < c.profiles; ++i) {
      profiles.push_back(Profile("p" + std::to_string(i)));
      if (c.sized) {
        profiles.back().Width = 640;
        profiles.back().Height = 360;
      }
    }
    const std::string cmd = FfmpegCommandBuilder().Transcode(ch, profiles);
    EXPECT_EQ(WordAfter(cmd, "-filter_complex"), c.graph);
    // The scaling happens in the graph only.
    EXPECT_EQ(cmd.find("-vf"), std::string::npos);
  }
}

// With no profiles the graph still ends in split=1 and the main output stands alone. The
// STREAM_WATERMARK settings change its preset, CRF and maxrate, and bufsize follows at twice the
// maxrate (3000k to 6000k).
TEST(FfmpegCommandTest, WatermarkWithoutProfilesIsTheMainOutputAlone) {
  ScopedConfig config({{"STREAM_WATERMARK_PRESET", "fast"},
                       {"STREAM_WATERMARK_CRF", "20"},
                       {"STREAM_WATERMARK_MAXRATE_KBPS", "3000"}});
  const std::string cmd = FfmpegCommandBuilder().Transcode(Watermarked(), {});
  EXPECT_TRUE(cmd.ends_with(
      "[marked]split=1[v0]' -map [v0] -map 0:a:0? -c:v libx264 -preset 'fast' -crf 20 -maxrate "
      "3000k -bufsize 6000k -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a copy -f "
      "rtsp -rtsp_transport tcp 'rtsp://127.0.0.1:8554/live/news_wm'"))
      << cmd;
}

// Each case edits profile "hd" and compares the whole output part between the shared ingest head
// and the RTSP tail.
TEST(FfmpegCommandTest, RenditionOutputs) {
  ScopedConfig config;
  const std::string tail = " -f rtsp -rtsp_transport tcp 'rtsp://127.0.0.1:8554/live/news_hd'";
  struct Case {
    std::string name;
    std::function<void(models::TranscodeProfile&)> change;
    std::string output;
  } cases[] = {
      {"bitrate 1000", [](models::TranscodeProfile& p) { p.VideoBitrateKbps = 1000; },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'veryfast' -b:v 1000k -maxrate 1100k "
       "-bufsize 2000k -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "
       "-ac 2"},
      {"bitrate 5 rounds half up", [](models::TranscodeProfile& p) { p.VideoBitrateKbps = 5; },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'veryfast' -b:v 5k -maxrate 6k -bufsize 10k "
       "-g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2"},
      {"fps 30, H.265, width only",
       [](models::TranscodeProfile& p) {
         // At 30 fps, -r 30 is added, the GOP is twice the rate (-g 60) and keyint_min equals the
         // rate. Codec 3 selects libx265, and a width alone keeps the aspect with scale=1280:-2.
         p.Fps = 30;
         p.VideoCodec = 3;
         p.Width = 1280;
       },
       "-map 0:v:0 -map 0:a:0? -c:v libx265 -preset 'veryfast' -b:v 2500k -maxrate 2750k "
       "-bufsize 5000k -vf 'scale=1280:-2' -r 30 -g 60 -keyint_min 30 -sc_threshold 0 -pix_fmt "
       "yuv420p -c:a aac -b:a 128k -ac 2"},
      {"height only, empty preset, Opus, fps 0",
       [](models::TranscodeProfile& p) {
         // A height alone gives scale=-2:720, and an empty preset is still written, as ''. Audio
         // codec 3 selects libopus at the set bitrate, and fps 0 omits -r and keeps the 50/25 GOP.
         p.Height = 720;
         p.Width = 0;
         p.Preset = "";
         p.AudioCodec = 3;
         p.AudioBitrateKbps = 96;
         p.Fps = 0;
       },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset '' -b:v 2500k -maxrate 2750k -bufsize 5000k "
       "-vf 'scale=-2:720' -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a libopus "
       "-b:a 96k -ac 2"},
      {"copy, audio copy, extra arguments raw and trimmed",
       [](models::TranscodeProfile& p) {
         // Video copy drops every encoder setting, the scale and -r included, and audio copy drops
         // bitrate and channels. The extra arguments are trimmed but otherwise passed as written,
         // quotes included.
         p.VideoCodec = 1;
         p.Width = 1280;
         p.Fps = 30;
         p.AudioCodec = 1;
         p.ExtraArgs = "  -metadata title='x y'\t";
       },
       "-map 0:v:0 -map 0:a:0? -c:v copy -c:a copy -metadata title='x y'"},
      {"codecs outside the lists, blank extra arguments",
       [](models::TranscodeProfile& p) {
         // Codec values outside the known ones fall back to libx264 and AAC, and blank extra
         // arguments add nothing, not even a blank.
         p.VideoCodec = 7;
         p.AudioCodec = 9;
         p.ExtraArgs = "   ";
       },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'veryfast' -b:v 2500k -maxrate 2750k "
       "-bufsize 5000k -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "
       "-ac 2"},
      {"odd width and height go one down",
       [](models::TranscodeProfile& p) {
         // Odd sizes go one down to even, 321x181 to 320x180, since yuv420p needs even dimensions.
         p.Width = 321;
         p.Height = 181;
       },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'veryfast' -b:v 2500k -maxrate 2750k "
       "-bufsize 5000k -vf 'scale=320:180' -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
       "-c:a aac -b:a 128k -ac 2"},
      {"odd width alone", [](models::TranscodeProfile& p) { p.Width = 17; },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'veryfast' -b:v 2500k -maxrate 2750k "
       "-bufsize 5000k -vf 'scale=16:-2' -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
       "-c:a aac -b:a 128k -ac 2"},
      {"odd height alone", [](models::TranscodeProfile& p) { p.Height = 1081; },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'veryfast' -b:v 2500k -maxrate 2750k "
       "-bufsize 5000k -vf 'scale=-2:1080' -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
       "-c:a aac -b:a 128k -ac 2"},
      {"preset with an apostrophe", [](models::TranscodeProfile& p) { p.Preset = "o'fast"; },
       "-map 0:v:0 -map 0:a:0? -c:v libx264 -preset 'o'\\''fast' -b:v 2500k -maxrate 2750k "
       "-bufsize 5000k -g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "
       "-ac 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::TranscodeProfile p = Profile("hd");
    c.change(p);
    EXPECT_EQ(FfmpegCommandBuilder().Transcode(Channel(), {p}),
              Head() + std::string(kIngestInput) + " " + c.output + tail);
  }
}

// Input flags follow the scheme regardless of case: udp and rtp get +genpts, http(s) the three
// reconnect options, rtsp(s) TCP transport, and the others nothing. An upper-case scheme is
// written lower-case and the rest of the URL is kept.
TEST(FfmpegCommandTest, RelayInputFlagsBySchemeAndLowerCaseScheme) {
  ScopedConfig config;
  struct Case {
    std::string url;
    std::string flags;
    std::string written;  // the -i argument as it appears quoted
  } cases[] = {
      {"udp://239.0.0.1:1234", "-fflags +genpts", "'udp://239.0.0.1:1234'"},
      {"rtp://239.0.0.1:5004", "-fflags +genpts", "'rtp://239.0.0.1:5004'"},
      {"https://cdn.example/x.ts", "-reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5",
       "'https://cdn.example/x.ts'"},
      {"HTTP://cdn.example/X.ts", "-reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5",
       "'http://cdn.example/X.ts'"},
      {"RTSP://cam/Feed", "-rtsp_transport tcp", "'rtsp://cam/Feed'"},
      {"rtsps://cam/feed", "-rtsp_transport tcp", "'rtsps://cam/feed'"},
      {"rtmp://origin/app/key", "", "'rtmp://origin/app/key'"},
      {"srt://origin:9000?streamid=x", "", "'srt://origin:9000?streamid=x'"},
      {"/media/clip.ts", "", "'/media/clip.ts'"},
      {"rtsp://cam/it's here", "-rtsp_transport tcp", "'rtsp://cam/it'\\''s here'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The flags get a leading blank only when present, so a scheme without flags leaves no double
    // blank.
    const std::string flags = c.flags.empty() ? "" : " " + c.flags;
    EXPECT_EQ(FfmpegCommandBuilder().Vudid(PullChannel(c.url, 3)),
              Head() + flags + " -i " + c.written + " -c copy -f mpegts " + std::string(kSrtNews));
  }
}

// ActiveSource 2 reads the backup URL unless it is empty or absent, then falls back to the
// primary. ActiveSource 1 reads the primary, and a missing primary still writes -i with an empty
// quoted word.
TEST(FfmpegCommandTest, RelayReadsTheActiveSource) {
  ScopedConfig config;
  struct Case {
    int64_t active;
    std::optional<std::string> primary, backup;
    std::string input;
  } cases[] = {
      {1, "rtmp://p/x", "rtmp://b/x", "rtmp://p/x"},
      {2, "rtmp://p/x", "rtmp://b/x", "rtmp://b/x"},
      {2, "rtmp://p/x", "", "rtmp://p/x"},
      {2, "rtmp://p/x", std::nullopt, "rtmp://p/x"},
      {1, std::nullopt, "rtmp://b/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    models::Channel ch = PullChannel("", 3);
    ch.SourceURL = c.primary;
    ch.BackupSourceURL = c.backup;
    ch.ActiveSource = c.active;
    const std::string cmd = FfmpegCommandBuilder().Vudid(ch);
    EXPECT_EQ(WordAfter(cmd, "-i"), c.input) << cmd;
    EXPECT_NE(cmd.find(" -i '"), std::string::npos) << cmd;
  }
  // Any source into any path (the failover probe).
  models::Channel ch = PullChannel("rtmp://p/x", 3);
  // VudidURL takes the input URL and the publish path from its arguments, not from the channel; an
  // rtmp input adds no scheme flags.
  EXPECT_EQ(FfmpegCommandBuilder().VudidURL(ch, "rtmp://p/y", "probe/news"),
            Head() + " -i 'rtmp://p/y' -c copy -f mpegts "
                     "'srt://127.0.0.1:8890?streamid=publish:probe/news&pkt_size=1316'");
}

// FFMPEG_BINARY is written bare only when every character comes from the set shown in the second
// row; otherwise it is single-quoted. Either way, splitting gives back the setting unchanged.
TEST(FfmpegCommandTest, BinaryIsBareOnlyWhenSafe) {
  struct Case {
    std::string binary;
    std::string written;
  } cases[] = {
      {"/usr/local/bin/ffmpeg", "/usr/local/bin/ffmpeg"},
      {"ffmpeg-6.1_x+y=z@host:%1", "ffmpeg-6.1_x+y=z@host:%1"},
      {"/opt/my ffmpeg/ffmpeg", "'/opt/my ffmpeg/ffmpeg'"},
      {"/opt/o'brien/ffmpeg", "'/opt/o'\\''brien/ffmpeg'"},
      {"ffmpeg;rm", "'ffmpeg;rm'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    ScopedConfig config({{"FFMPEG_BINARY", c.binary}});
    const std::string cmd = FfmpegCommandBuilder().Vudid(PullChannel("rtmp://h/x", 3));
    EXPECT_TRUE(cmd.starts_with(c.written + " -hide_banner ")) << cmd;
    EXPECT_EQ(SplitWords(cmd)->front(), c.binary);
  }
}

// Every command, split as MediaMTX splits it, gives the intended argv.
TEST(FfmpegCommandTest, SplitCommandsGiveTheIntendedArguments) {
  // Every setting here holds a blank or a quote, so any of them written unquoted would split
  // wrongly.
  ScopedConfig config({{"FFMPEG_BINARY", "/opt/my ffmpeg/ff'mpeg"},
                       {"FFMPEG_LOG_LEVEL", "error"},
                       {"STREAM_WATERMARK_PRESET", "very 'fast'"}});
  FfmpegCommandBuilder ffmpeg;

  // The source URL has a blank, an apostrophe and double quotes yet must come back as one word.
  // The source arguments go between the scheme flags and -i.
  models::Channel relay = PullChannel("rtsp://cam.example/a b's \"feed\"", 3);
  relay.SourceArgs = "  -probesize 32 ";
  EXPECT_EQ(SplitWords(ffmpeg.Vudid(relay)),
            (Words{"/opt/my ffmpeg/ff'mpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                   "-rtsp_transport", "tcp", "-probesize", "32", "-i",
                   "rtsp://cam.example/a b's \"feed\"", "-c", "copy", "-f", "mpegts",
                   "srt://127.0.0.1:8890?streamid=publish:live/news&pkt_size=1316"}));
  // Blank and tab arguments add no word: the 14 words are the 16 above without "-probesize" and
  // "32".
  relay.SourceArgs = " \t ";
  EXPECT_EQ(SplitWords(ffmpeg.Vudid(relay))->size(), 14u);

  models::Channel marked = Watermarked();
  // The image path with a blank and an apostrophe never appears in the command; only the v value
  // of the watermark URL changes with it.
  marked.WatermarkPath = "it's mine.png";
  models::TranscodeProfile p = Profile("hd");
  p.Width = 1280;
  p.Preset = "o'fast";
  // Profile extra arguments are shell text: the split removes these single quotes, leaving
  // keyint=50:min-keyint=25 as one word.
  p.ExtraArgs = "-x264-params 'keyint=50:min-keyint=25'";
  EXPECT_EQ(
      SplitWords(ffmpeg.Transcode(marked, {p})),
      (Words{"/opt/my ffmpeg/ff'mpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
             "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:8554/live/news", "-i",
             "http://127.0.0.1:8000/api/internal/watermark/42?v=" +
                 std::string("bee374407cdd"),
             "-filter_complex",
             "[1:v]format=rgba,colorchannelmixer=aa=0.8[wm0];[wm0][0:v]scale2ref=w='iw*0.15':h='ow/"
             "mdar'[wm][base];[base][wm]overlay=x=W-w-24:y=24[marked];[marked]split=2[v0][v1];"
             "[v1]scale=1280:-2[v1]",
             "-map", "[v0]", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "very 'fast'", "-crf",
             "23", "-maxrate", "6000k", "-bufsize", "12000k", "-g", "50", "-keyint_min", "25",
             "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "copy", "-f", "rtsp",
             "-rtsp_transport", "tcp", "rtsp://127.0.0.1:8554/live/news_wm", "-map", "[v1]",
             "-map", "0:a:0?", "-c:v", "libx264", "-preset", "o'fast", "-b:v", "2500k", "-maxrate",
             "2750k", "-bufsize", "5000k", "-g", "50", "-keyint_min", "25", "-sc_threshold", "0",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-x264-params",
             "keyint=50:min-keyint=25", "-f", "rtsp", "-rtsp_transport", "tcp",
             "rtsp://127.0.0.1:8554/live/news_hd"}));
}

// APP_INTERNAL_URL sets the base of the watermark URL and the channel ID its last segment. The v
// value begins with what WatermarkVersion returns for the image path, so it changes when the path
// changes.
TEST(FfmpegCommandTest, WatermarkURLAndVersionFollowTheImagePath) {
  ScopedConfig config({{"APP_INTERNAL_URL", "http://10.0.0.5:9000"}});
  models::Channel c = Watermarked();
  c.ID = 7;
  const std::string cmd = FfmpegCommandBuilder().Transcode(c, {});
  EXPECT_NE(cmd.find(" -i 'http://10.0.0.5:9000/api/internal/watermark/7?v=9fdae74e6115' "),
            std::string::npos)
      << cmd;
  EXPECT_EQ(WatermarkVersion("watermarks/logo.png"), "9fdae74e");
  EXPECT_EQ(WatermarkVersion(""), "da39a3ee");
}

// With the watermark switched on but an empty image path, the plain transcode is built: there is
// no graph and input 0 is mapped directly.
TEST(FfmpegCommandTest, WatermarkSwitchedOnWithoutImageIsNoWatermark) {
  ScopedConfig config;
  models::Channel c = Watermarked();
  c.WatermarkPath = "";
  const std::string cmd = FfmpegCommandBuilder().Transcode(c, {Profile("hd")});
  EXPECT_EQ(cmd.find("-filter_complex"), std::string::npos);
  EXPECT_NE(cmd.find("-map 0:v:0 -map 0:a:0? -c:v libx264"), std::string::npos);
}

// A text with "://" gives what precedes it as written, even "a b" with its blank. Otherwise the
// text must parse as a URL whose scheme starts with a letter, and the scheme comes back
// lower-cased. A bad percent escape or a control byte gives "".
TEST(SchemeOfTest, ReadsTheScheme) {
  struct Case {
    std::string url;
    std::string scheme;
  } cases[] = {
      {"rtsp://h/x", "rtsp"},
      {"RTSP://h/x", "RTSP"},  // as written before "://"
      {"a b://h", "a b"},
      {"udp:239.0.0.1:1234", "udp"},
      {"UDP:x", "udp"},
      {"mailto:a b", "mailto"},
      {"://h/x", ""},
      {":x", ""},
      {"/media/clip.ts", ""},
      {"clip.ts", ""},
      {"1abc:x", ""},
      {"x:/a%zz", ""},         // bad escape: does not parse
      {"x:y#%zz", ""},         // bad escape in the fragment
      {"x:y\x01", ""},         // control byte
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schemeOf(c.url), c.scheme) << c.url;
  }
}

// Empty texts are dropped before joining with single blanks, so no doubled or edge blanks appear,
// and all-empty input gives "".
TEST(JoinNonEmptyTest, SkipsEmptyTexts) {
  EXPECT_EQ(joinNonEmpty({"", "a", "", "b c", ""}), "a b c");
  EXPECT_EQ(joinNonEmpty({"", ""}), "");
}

}  // namespace
}  // namespace vekplane::modules::stream::support
