/*
 * Tests mediamtx.yml writing against real files in temporary folders. Plant places an old file
 * with mode 0644 and a fixed old modification time. State then reads back the mode and time, which
 * show whether the file was rewritten or only made owner-only. PublicHost sets STREAM_PUBLIC_HOST
 * for one case and restores it afterwards. The fuzz target separately checks idempotence and line
 * count on arbitrary text.
 */
#include "standalone/mediamtx_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/testing.h"

namespace vekplane::standalone {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Mode holds only the permission bits; both fields stay zero when stat fails.
struct FileState {
  unsigned mode = 0;
  time_t mtime = 0;
};

FileState State(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<unsigned>(st.st_mode & 0777), st.st_mtime};
}

// Writes `content` 0644 with a modification time long past, so a rewrite
// shows in the time.
void Plant(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0644);
  // One billion seconds since the epoch, far from any time a rewrite would set.
  timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes(path.c_str(), past);
}

// Sets or unsets STREAM_PUBLIC_HOST for one scope and puts back the earlier value when destroyed.
class PublicHost {
 public:
  explicit PublicHost(const char* value) {
    if (const char* v = std::getenv("STREAM_PUBLIC_HOST")) saved_ = v;
    if (value == nullptr) {
      ::unsetenv("STREAM_PUBLIC_HOST");
    } else {
      ::setenv("STREAM_PUBLIC_HOST", value, 1);
    }
  }
  ~PublicHost() {
    if (saved_.empty()) {
      ::unsetenv("STREAM_PUBLIC_HOST");
    } else {
      ::setenv("STREAM_PUBLIC_HOST", saved_.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};

// The hook line for port 1996, the port every test passes.
const std::string kHook = "authHTTPAddress: http://127.0.0.1:1996/api/internal/mediamtx/auth\n";

TEST(MediaMtxConfig, FirstStart) {
  struct Case {
    const char* host;
    std::string hosts_line;
  };
  // An unset host and "localhost" both give an empty list; only a real host fills it.
  for (const Case& c : {Case{nullptr, "webrtcAdditionalHosts: []\n"},
                        Case{"localhost", "webrtcAdditionalHosts: []\n"},
                        Case{"203.0.113.7", "webrtcAdditionalHosts: [203.0.113.7]\n"}}) {
    SCOPED_TRACE(c.host == nullptr ? "unset" : c.host);
    PublicHost host(c.host);
    const std::string base = vekplane::testing::TempDir();
    Result<std::string> path = WriteMediaMtxConfig(base, "1996", "s3cret-_X", base + "/recordings");
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, base + "/mediamtx.yml");
    std::string yml = ReadFile(*path);
    for (const std::string& line :
         {kHook, std::string("apiAddress: 127.0.0.1:9997\n"), std::string("metricsAddress: 127.0.0.1:9998\n"),
          std::string("playbackAddress: 127.0.0.1:9996\n"), std::string("hlsAddress: 127.0.0.1:8888\n"),
          std::string("hlsCDNSecret: \"s3cret-_X\"\n"),
          "  recordPath: " + base + "/recordings/%path/%Y-%m-%d_%H-%M-%S-%f_%z\n", c.hosts_line,
          std::string("logDestinations: [stdout]\n"), std::string("  - action: playback\n"),
          std::string("paths: {}\n")}) {
      // The leading "\n" makes each expected text match only at the start of a line, so an
      // indented or commented copy cannot pass.
      EXPECT_NE(yml.find("\n" + line), std::string::npos) << line;
    }
    EXPECT_EQ(State(*path).mode, 0600u);
    struct stat st;
    // A first start creates the recordings folder.
    EXPECT_EQ(::stat((base + "/recordings").c_str(), &st), 0);
  }
}

TEST(MediaMtxConfig, RecordingsFolderNeedingQuotesIsDoubleQuoted) {
  PublicHost host(nullptr);
  const std::string base = vekplane::testing::TempDir();
  // The space, colon, double quotes and '#' all force quoting, and the inner quotes are escaped in
  // the output.
  const std::string folder = base + "/my recordings: \"x\" #1";
  Result<std::string> path = WriteMediaMtxConfig(base, "1996", "s", folder);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_NE(ReadFile(*path).find("\n  recordPath: \"" + base +
                                 "/my recordings: \\\"x\\\" #1/%path/%Y-%m-%d_%H-%M-%S-%f_%z\"\n"),
            std::string::npos);
}

TEST(MediaMtxConfig, LaterStarts) {
  struct Case {
    std::string name;
    std::string before;
    std::string secret;
    const char* host;
    // An empty after means the file must keep both its bytes and its old time. Even then its mode
    // becomes 0600.
    std::string after;  // empty: the file is not rewritten
  };
  const std::string current = "logLevel: info\n" + kHook + "hlsCDNSecret: \"abc\"\nwebrtcAdditionalHosts: [203.0.113.7]\n";
  const std::vector<Case> cases = {
      {"unchanged: not written", current, "abc", "203.0.113.7", ""},
      {"port change",
       "a: 1\nauthHTTPAddress: http://127.0.0.1:8000/api/internal/mediamtx/auth\nb: 2\n", "abc", nullptr,
       "a: 1\n" + kHook + "b: 2\n"},
      {"a hook line naming no port is repaired",
       "authHTTPAddress: http://127.0.0.1:/api/internal/mediamtx/auth\n", "abc", nullptr, kHook},
      {"foreign hook host kept",
       "authHTTPAddress: http://10.0.0.5:8000/api/internal/mediamtx/auth\n"
       "authHTTPAddress: http://127.0.0.1:8000/api/internal/mediamtx/auth/x\n",
       "abc", nullptr, ""},
      {"two secret lines",
       "hlsCDNSecret: old\nx: y\nhlsCDNSecret:\n", "new", nullptr,
       "hlsCDNSecret: \"new\"\nx: y\nhlsCDNSecret: \"new\"\n"},
      {"escaped secret", "hlsCDNSecret: \"\"\n", "a\"b\\c", nullptr, "hlsCDNSecret: \"a\\\"b\\\\c\"\n"},
      {"a missing secret line is not added", "logLevel: info\n", "abc", nullptr, ""},
      {"indented or commented lines are not the setting",
       "  hlsCDNSecret: old\n# hlsCDNSecret: old\n", "abc", nullptr, ""},
      {"public host replaces the list", "webrtcAdditionalHosts: [a, b]\n", "abc", "203.0.113.7",
       "webrtcAdditionalHosts: [203.0.113.7]\n"},
      {"localhost keeps the list", "webrtcAdditionalHosts: [a, b]\n", "abc", "localhost", ""},
      {"no final newline, CRLF line", "hlsCDNSecret: old\r\nauthHTTPAddress: http://127.0.0.1:1/api/internal/mediamtx/auth",
       "abc", nullptr,
       "hlsCDNSecret: \"abc\"\nauthHTTPAddress: http://127.0.0.1:1996/api/internal/mediamtx/auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicHost host(c.host);
    const std::string base = vekplane::testing::TempDir();
    const std::string path = base + "/mediamtx.yml";
    Plant(path, c.before);
    Result<std::string> got = WriteMediaMtxConfig(base, "1996", c.secret, base + "/recordings");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    FileState st = State(path);
    EXPECT_EQ(st.mode, 0600u);
    if (c.after.empty()) {
      EXPECT_EQ(ReadFile(path), c.before);
      EXPECT_EQ(st.mtime, 1000000000);
    } else {
      EXPECT_EQ(ReadFile(path), c.after);
      EXPECT_NE(st.mtime, 1000000000);
    }
    struct stat rec;
    // A later start never creates the recordings folder.
    EXPECT_NE(::stat((base + "/recordings").c_str(), &rec), 0) << "a later start made the folder";
  }
}

TEST(MediaMtxConfig, ValuesThatCouldAddSettingsAreRefused) {
  struct Case {
    std::string name;
    const char* host;
    std::string port, secret, recordings;
  };
  // Each value would inject its own line or break the host list. The check runs before anything is
  // read or written.
  const std::vector<Case> cases = {
      {"newline in the host", "203.0.113.7\nhlsAddress: :8888", "1996", "s", "/r"},
      {"space in the host", "a b", "1996", "s", "/r"},
      {"bracket in the host", "a]", "1996", "s", "/r"},
      {"newline in the secret", nullptr, "1996", "s\napi: no", "/r"},
      {"tab in the recordings folder", nullptr, "1996", "s", "/r\tx"},
      {"newline in the port", nullptr, "1\napi: no", "s", "/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicHost host(c.host);
    const std::string base = vekplane::testing::TempDir();
    const std::string path = base + "/mediamtx.yml";
    const std::string old = "hlsCDNSecret: old\n" + kHook + "webrtcAdditionalHosts: []\n";
    Plant(path, old);
    Result<std::string> got = WriteMediaMtxConfig(base, c.port, c.secret, c.recordings);
    ASSERT_FALSE(got.ok());
    // The error must not repeat the injected text "api: no".
    EXPECT_EQ(got.error().Message().find("api: no"), std::string::npos) << got.error().Message();
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(State(path).mtime, 1000000000);
    // The mode stays 0644 as well, which shows that a refused value does not reach the chmod.
    EXPECT_EQ(State(path).mode, 0644u);
  }
}

TEST(MediaMtxConfig, AWriteErrorNamesTheFile) {
  PublicHost host(nullptr);
  // With the base folder missing, no existing file can be read, so this takes the first-start
  // path. There the folder creation fails silently and the write fails with an error that names
  // the file.
  const std::string base = vekplane::testing::TempDir() + "/missing-folder";
  Result<std::string> got = WriteMediaMtxConfig(base, "1996", "s", "/nonexistent-root/x");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("mediamtx.yml"), std::string::npos) << got.error().Message();
}

TEST(MediaMtxConfig, PatchingTwiceChangesNothing) {
  MediaMtxSettings s{"1996", "x\"y", "/rec", "203.0.113.7"};
  // Both the patched template and a freshly generated file must be fixed points of a second patch.
  std::string once = PatchMediaMtxConfig(MediaMtxTemplate(), s);
  EXPECT_EQ(PatchMediaMtxConfig(once, s), once);
  std::string fresh = NewMediaMtxConfig(s);
  EXPECT_EQ(PatchMediaMtxConfig(fresh, s), fresh);
}

}  // namespace
}  // namespace vekplane::standalone
