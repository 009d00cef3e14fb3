// The generated commands run by Debian's real ffmpeg: each is split as
// MediaMTX splits it, its media-server ends are swapped for local ones
// (lavfi test sources for the ingest, a PNG for the watermark URL, files for
// the RTSP and SRT outputs), and the outputs are checked with ffprobe.
// Skipped, with a message, only where ffmpeg is not installed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "httpd/response_writer.h"
#include "httpd/test_server.h"
#include "modules/stream/support/ffmpeg.h"
#include "modules/stream/support/ffmpeg_args.h"
#include "modules/stream/support/testsupport.h"
#include "testing/testing.h"

extern char** environ;

namespace vekplane::modules::stream::support {
namespace {

using testsupport::Channel;
using testsupport::Profile;
using testsupport::PullChannel;
using testsupport::ScopedConfig;
using testsupport::SplitWords;
using Words = std::vector<std::string>;

// One second of 640x360 video and a sine tone, as input 0.
constexpr char kTestSources[] =
    "testsrc2=size=640x360:rate=25:duration=1[out0];"
    "sine=frequency=440:sample_rate=48000:duration=1[out1]";

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "", ":")) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv (argv[0] looked up on PATH) with stdin from /dev/null and stdout
// and stderr into files. The exit status, or -1 when it could not start,
// died of a signal or ran past a minute (then it is killed).
int RunProcess(const Words& argv, const std::string& out, const std::string& err,
               const std::string& cwd = "") {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class FfmpegRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("ffmpeg") || !OnPath("ffprobe")) {
      std::cerr << "ffmpeg or ffprobe is not installed: the commands are not run "
                   "(scripts/install-deps installs ffmpeg)\n";
      GTEST_SKIP() << "ffmpeg or ffprobe not installed";
    }
    dir_ = testing::TempDir();
  }

  // Runs a command, failing the test with ffmpeg's messages when it exits
  // with an error.
  void MustRun(const Words& argv, const std::string& cwd = "") {
    const std::string err = dir_ + "/stderr.txt";
    const int rc = RunProcess(argv, dir_ + "/stdout.txt", err, cwd);
    ASSERT_EQ(rc, 0) << base::Join(argv, " | ") << "\n" << ReadFile(err);
  }

  // The streams of a media file as ffprobe lists them, one a line:
  // "h264|video|640|360", "aac|audio". An MPEG-TS file lists them once more
  // under its program, after a blank line; that repeat is dropped.
  std::string Streams(const std::string& file) {
    const std::string out = dir_ + "/probe.txt";
    const int rc = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,width,height", "-of",
                        "compact=p=0:nk=1", file},
                       out, dir_ + "/probe-err.txt");
    EXPECT_EQ(rc, 0) << file << ": " << ReadFile(dir_ + "/probe-err.txt");
    std::string streams = ReadFile(out);
    if (size_t blank = streams.find("\n\n"); blank != std::string::npos) streams.resize(blank + 1);
    return streams;
  }

  std::string MakeLogo() {
    const std::string png = dir_ + "/logo.png";
    MustRun({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "color=c=white@0.5:s=64x32,format=rgba", "-frames:v", "1", "-y", png});
    return png;
  }

  // The split command with its media-server ends made local. `outputs`
  // receives, per output in order, the URL it replaced and the file.
  Words Localise(const std::string& command, const std::string& ingest, const std::string& logoURL,
                 const std::string& logo, std::vector<std::pair<std::string, std::string>>* outputs) {
    std::optional<Words> split = SplitWords(command);
    EXPECT_TRUE(split.has_value()) << command;
    const Words w = split.value_or(Words{});
    Words out;
    for (size_t i = 0; i < w.size(); ++i) {
      auto at = [&](size_t k) { return i + k < w.size() ? w[i + k] : std::string(); };
      if (w[i] == "-rtsp_transport" && at(1) == "tcp" && at(2) == "-i" && at(3) == ingest) {
        out.insert(out.end(), {"-f", "lavfi", "-i", kTestSources});
        i += 3;
      } else if (w[i] == "-i" && !logoURL.empty() && at(1) == logoURL) {
        out.insert(out.end(), {"-i", logo});
        i += 1;
      } else if (w[i] == "-f" && at(1) == "rtsp" && at(2) == "-rtsp_transport" && at(3) == "tcp") {
        const std::string file = dir_ + "/out" + std::to_string(outputs->size()) + ".mkv";
        outputs->emplace_back(at(4), file);
        out.insert(out.end(), {"-f", "matroska", file});
        i += 4;
      } else if (w[i] == "-f" && at(1) == "mpegts" && at(2).starts_with("srt://")) {
        const std::string file = dir_ + "/out" + std::to_string(outputs->size()) + ".ts";
        outputs->emplace_back(at(2), file);
        out.insert(out.end(), {"-f", "mpegts", file});
        i += 2;
      } else {
        out.push_back(w[i]);
      }
    }
    return out;
  }

  ScopedConfig config_;
  std::string dir_;
};

TEST_F(FfmpegRunTest, WatermarkGraphWritesEveryOutput) {
  const std::string logo = MakeLogo();
  models::Channel ch = Channel();
  ch.WatermarkEnabled = true;
  ch.WatermarkPath = "watermarks/logo.png";
  ch.WatermarkOpacity = 80;
  ch.WatermarkWidthPercent = 15;
  ch.WatermarkPosition = 4;
  ch.WatermarkMargin = 10;
  models::TranscodeProfile sized = Profile("small");
  sized.Width = 320;
  sized.Height = 180;
  sized.VideoBitrateKbps = 300;
  sized.Fps = 15;
  sized.ExtraArgs = " -tune zerolatency ";
  models::TranscodeProfile copy = Profile("tiny");  // copy under a watermark: encoded
  copy.VideoCodec = 1;
  copy.Width = 160;
  copy.VideoBitrateKbps = 150;
  models::TranscodeProfile full = Profile("full");
  full.VideoBitrateKbps = 500;
  full.AudioCodec = 3;
  full.AudioBitrateKbps = 48;

  const std::string command = FfmpegCommandBuilder().Transcode(ch, {sized, copy, full});
  std::vector<std::pair<std::string, std::string>> outputs;
  const Words argv =
      Localise(command, "rtsp://127.0.0.1:8554/live/news",
               "http://127.0.0.1:8000/api/internal/watermark/42?v=9fdae74e6115", logo, &outputs);
  ASSERT_EQ(std::count(argv.begin(), argv.end(), logo), 1) << command;
  ASSERT_EQ(std::count(argv.begin(), argv.end(), kTestSources), 1) << command;
  MustRun(argv);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"rtsp://127.0.0.1:8554/live/news_wm", "h264|video|640|360\npcm_s16le|audio\n"},
      {"rtsp://127.0.0.1:8554/live/news_small", "h264|video|320|180\naac|audio\n"},
      {"rtsp://127.0.0.1:8554/live/news_tiny", "h264|video|160|90\naac|audio\n"},
      {"rtsp://127.0.0.1:8554/live/news_full", "h264|video|640|360\nopus|audio\n"},
  };
  ASSERT_EQ(outputs.size(), want.size()) << command;
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k].first);
    EXPECT_EQ(outputs[k].first, want[k].first);
    EXPECT_EQ(Streams(outputs[k].second), want[k].second);
  }
}

TEST_F(FfmpegRunTest, TranscodeThenRelayThroughAQuotedPath) {
  models::TranscodeProfile p = Profile("sd");
  p.Height = 180;
  p.VideoBitrateKbps = 300;
  const std::string command = FfmpegCommandBuilder().Transcode(Channel(), {p});
  std::vector<std::pair<std::string, std::string>> outputs;
  MustRun(Localise(command, "rtsp://127.0.0.1:8554/live/news", "", "", &outputs));
  ASSERT_EQ(outputs.size(), 1u) << command;
  EXPECT_EQ(outputs[0].first, "rtsp://127.0.0.1:8554/live/news_sd");
  EXPECT_EQ(Streams(outputs[0].second), "h264|video|320|180\naac|audio\n");

  // The rendition, under a name with a blank and an apostrophe, is the
  // relay's source.
  const std::string source = dir_ + "/o'brien cam.mkv";
  std::filesystem::copy_file(outputs[0].second, source);
  models::Channel relay = PullChannel(source, 3);
  relay.SourceArgs = "  -analyzeduration 1000000 ";
  const std::string relayCommand = FfmpegCommandBuilder().Vudid(relay);
  outputs.clear();
  MustRun(Localise(relayCommand, "", "", "", &outputs));
  ASSERT_EQ(outputs.size(), 1u) << relayCommand;
  EXPECT_EQ(outputs[0].first, "srt://127.0.0.1:8890?streamid=publish:live/news&pkt_size=1316");
  EXPECT_EQ(Streams(outputs[0].second), "h264|video|320|180\naac|audio\n");
}

TEST_F(FfmpegRunTest, OddSizesEncode) {
  // Every rendition shares the one process: an odd size must not end it.
  models::TranscodeProfile both = Profile("both");
  both.Width = 321;
  both.Height = 181;
  both.VideoBitrateKbps = 300;
  models::TranscodeProfile h265 = Profile("h265");
  h265.VideoCodec = 3;
  h265.Height = 97;
  h265.VideoBitrateKbps = 200;
  const std::string command = FfmpegCommandBuilder().Transcode(Channel(), {both, h265});
  std::vector<std::pair<std::string, std::string>> outputs;
  MustRun(Localise(command, "rtsp://127.0.0.1:8554/live/news", "", "", &outputs));
  ASSERT_EQ(outputs.size(), 2u) << command;
  EXPECT_EQ(Streams(outputs[0].second), "h264|video|320|180\naac|audio\n");
  EXPECT_EQ(Streams(outputs[1].second), "hevc|video|170|96\naac|audio\n");
}

// ffmpeg takes any word of the operator's input arguments as an option or
// a file name: the accepted ones must leave the relay writing its one
// output and nothing else, wherever ffmpeg happens to run.
TEST_F(FfmpegRunTest, AcceptedInputArgsWriteOnlyTheRelaysOutput) {
  const std::string clip = dir_ + "/clip.ts";
  MustRun({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
           "testsrc2=size=320x180:rate=25:duration=1", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-c:a", "aac",
           "-f", "mpegts", clip});
  const std::string bytes = ReadFile(clip);
  httpd::TestServer source([&bytes](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "video/mp2t");
    w.WriteHeader(200);
    (void)w.Write(bytes);
  });
  const std::string url = source.URL() + "/clip.ts";

  struct Case {
    std::string args;
    bool accepted;
  };
  const Case cases[] = {
      {"-re", true},
      {"-re -user_agent VLC", true},
      {"-f mpegts -probesize 5000000 -analyzeduration 1000000 -fflags +genpts", true},
      {"-reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 2 -rw_timeout 5000000", true},
      {"-copyts -start_at_zero -sn -dn -thread_queue_size 512", true},
      {"-itsoffset 0.5 -err_detect ignore_err -referer http://127.0.0.1/", true},
      {"-an -use_wallclock_as_timestamps 1 -timeout 5000000", true},
      // What the checker is for: this one makes the relay write x.ts.
      {"-f mpegts -y x.ts", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(!CheckFfmpegArgs(FfmpegArgsKind::kInput, "source args", c.args), c.accepted);
    const std::string work = dir_ + "/work" + std::to_string(n);
    const std::string outDir = dir_ + "/out" + std::to_string(n++);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(outDir);
    models::Channel ch = PullChannel(url, 3);
    ch.SourceArgs = c.args;
    std::vector<std::pair<std::string, std::string>> outputs;
    Words argv = Localise(FfmpegCommandBuilder().Vudid(ch), "", "", "", &outputs);
    ASSERT_EQ(outputs.size(), 1u);
    // The relay's own output goes to a folder of its own.
    const std::string own = outDir + "/relay.ts";
    std::replace(argv.begin(), argv.end(), outputs[0].second, own);
    if (c.accepted) {
      MustRun(argv, work);
      EXPECT_EQ(Streams(own), "h264|video|320|180\n" + std::string(c.args.find("-an") == 0 ? "" : "aac|audio\n"));
    } else {
      (void)RunProcess(argv, dir_ + "/stdout.txt", dir_ + "/stderr.txt", work);
    }
    std::vector<std::string> stray;
    for (const auto& e : std::filesystem::directory_iterator(work)) stray.push_back(e.path().filename());
    for (const auto& e : std::filesystem::directory_iterator(outDir)) {
      if (e.path() != own) stray.push_back(e.path().filename());
    }
    if (c.accepted) {
      EXPECT_TRUE(stray.empty()) << base::Join(stray, ", ");
    } else {
      EXPECT_EQ(stray, std::vector<std::string>{"x.ts"});
    }
  }
}

}  // namespace
}  // namespace vekplane::modules::stream::support
