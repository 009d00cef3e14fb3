/*
 * Tests the ffmpeg and MediaMTX installers and the ffmpeg lookup against servers on the loopback
 * interface. The archives, release files and scripts are all built in memory or in a per-test
 * folder. A TestServer serves whole files from files_, and CutPeer sends a response whose body is
 * shorter than its declared length. Each install case puts an "old" binary in place first, so the
 * checks can tell a real replacement from a failure that must leave it alone. ScopedEnv restores
 * every variable the tests touch once the fixture ends.
 */
#include "standalone/installers.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpd/test_server.h"

namespace vekplane::standalone {
namespace {

namespace fs = std::filesystem;

// ---- archives built by the test ----

struct Entry {
  // Entry path inside the archive; for kLink it is the link's own name.
  std::string path;
  // File bytes for kFile, the link target for kLink, unused for kDir.
  std::string content;
  enum Kind { kFile, kDir, kLink } kind = kFile;
};

// Builds a gzip stream in memory: a pax tar of all entries when tar is true, otherwise a raw
// stream carrying only the bytes of the first file, as a plain .gz download would.
std::string Build(bool tar, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // With one byte per last block the gzip stream is followed by no zero padding, so the output
  // ends exactly where gzip ends.
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
  if (tar) {
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_raw(a);
  }
  std::string out;
  // The write callback appends every block to out, so the whole archive collects in the returned
  // string.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    if (e.kind == Entry::kDir) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.kind == Entry::kLink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.content.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0755);
      // A regular entry needs its size before the header is written, or its data would be cut or
      // padded.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    // Only regular files carry data; directories and links are header-only.
    if (e.kind == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A shell script padded with 300 KiB of 'x', so a download or a decompression spans many read
// buffers.
const std::string kBinary = [] {
  std::string s = "#!/bin/sh\necho fresh\n";
  s.append(300 * 1024, 'x');  // several chunks on the way
  return s;
}();

// A raw HTTP peer that answers every request with a Content-Length of
// `declared` and then sends only `body` before closing: a cut download.
class CutPeer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads into
  // port_.
  CutPeer(std::string body, size_t declared) : body_(std::move(body)), declared_(declared) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves exactly one connection: it reads until the blank line that ends the request headers,
    // then sends the header with declared_ as Content-Length, then body_, and closes.
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      // accept fails once the destructor shuts the socket down without any client having
      // connected.
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) + "\r\n\r\n";
      send(c, head.data(), head.size(), MSG_NOSIGNAL);
      send(c, body_.data(), body_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  // Shutting down the listening socket before close lets a thread still blocked in accept return,
  // so join does not wait forever when no request arrived.
  ~CutPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string body_;
  size_t declared_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sets or unsets variables and puts back their values from before the first change when it is
// destroyed.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    // Only the first change to a name is remembered, so later Set or Unset calls never overwrite
    // the original value.
    Remember(name);
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Remember(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      // A variable that was unset before the first change is unset again, not set to an empty
      // string.
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const char* name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Collects everything an installer prints, so tests can compare its exact text.
class Capture final : public commands::Writer {
 public:
  void Write(std::string_view chunk) override { text.append(chunk); }
  std::string text;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates missing parent folders. The default mode is 0755, so a script written here can be run at
// once.
void WriteFile(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

// The names under a folder, sorted, for "nothing else changed" checks.
std::vector<std::string> Names(const fs::path& dir) {
  // A missing folder yields an empty list instead of an error from directory_iterator.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InstallersTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, named by process id and test name, emptied first so leftovers
  // from an aborted run do not affect it.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vektest-install-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Files the loopback release host serves, by path; "/moved/<x>" answers
  // 302 to "/<x>".
  std::map<std::string, std::string> files_;
  // files_ is declared before host_, so the map already exists when the handler first reads it.
  // "/moved/" is seven characters, so substr(6) keeps the leading slash: "/moved/full.tar.gz"
  // redirects to "/full.tar.gz".
  httpd::TestServer host_{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string path(r.RawPath);
    if (path.rfind("/moved/", 0) == 0) {
      w.Header().Set("Location", path.substr(6));
      w.WriteHeader(302);
      return;
    }
    auto it = files_.find(path);
    // Any path not in files_ gets a 404, which the installers report as "download failed: HTTP
    // 404".
    if (it == files_.end()) {
      w.WriteHeader(404);
      (void)w.Write("not here");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(it->second);
  }};
  fs::path base_;
  ScopedEnv env_;
};

// Maps an OS and architecture to the release asset name. A pair with no build gives an error that
// tells the user to set FFMPEG_BINARY.
TEST(FfmpegDownloadURL, PlatformTable) {
  Result<std::string> ok = FfmpegDownloadURL("linux", "amd64", "b6.1.1");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "https://github.com/eugeneware/ffmpeg-static/releases/download/b6.1.1/ffmpeg-linux-x64.gz");
  EXPECT_TRUE(FfmpegDownloadURL("darwin", "arm64", "r").value().ends_with("/r/ffmpeg-darwin-arm64.gz"));
  EXPECT_TRUE(FfmpegDownloadURL("linux", "386", "r").value().ends_with("/ffmpeg-linux-ia32.gz"));
  Result<std::string> none = FfmpegDownloadURL("plan9", "mips", "b6.1.1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "no static ffmpeg build for plan9/mips: install ffmpeg yourself and set FFMPEG_BINARY");
}

// Each case starts from a bin folder holding only an "old" ffmpeg. An empty error means success,
// and "*" means any error message is accepted.
TEST_F(InstallersTest, Ffmpeg) {
  files_["/ffmpeg-linux-x64.gz"] = Build(false, {{"data", kBinary}});
  files_["/ffmpeg-plain"] = kBinary;
  files_["/broken.gz"] = "this is not gzip at all, just text of some length";
  struct Case {
    std::string name, path, error;
  };
  const std::vector<Case> cases = {
      {"gzip", "/ffmpeg-linux-x64.gz", ""},
      {"plain", "/ffmpeg-plain", ""},
      {"redirect", "/moved/ffmpeg-linux-x64.gz", ""},
      {"missing", "/gone.gz", "download failed: HTTP 404"},
      {"corrupt gzip", "/broken.gz", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "bin");
    WriteFile(base_ / "bin" / "ffmpeg", "old");
    env_.Set("FFMPEG_DOWNLOAD_URL", host_.URL() + c.path);
    env_.Set("FFMPEG_RELEASE", "b9");
    Capture out;
    Result<std::string> r = InstallFfmpeg(base_.string(), out);
    // The first line printed always names the release and URL, even when the download later fails.
    EXPECT_EQ(out.text.substr(0, out.text.find('\n') + 1),
              "Downloading ffmpeg (b9) from " + host_.URL() + c.path + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, (base_ / "bin" / "ffmpeg").string());
      EXPECT_EQ(ReadFile(*r), kBinary);
      // Only the permission bits are compared; the installed binary must be executable, 0755.
      EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all, fs::perms(0755));
      EXPECT_NE(out.text.find("ffmpeg installed at " + *r + "\n"), std::string::npos);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_EQ(r.error().Message(), c.error);
      }
      // A failed install leaves the old binary byte for byte.
      EXPECT_EQ(ReadFile(base_ / "bin" / "ffmpeg"), "old");
    }
    // In every case, success or failure, bin holds only ffmpeg, so no temporary download file is
    // left beside it.
    EXPECT_EQ(Names(base_ / "bin"), std::vector<std::string>{"ffmpeg"});
  }
}

// The archive puts the binary in a versioned folder beside other files. The two broken archives
// have something named mediamtx that is not a regular file, so neither may count as the binary.
TEST_F(InstallersTest, MediaMtx) {
  const std::string dir = "mediamtx_v1.21.2_linux_amd64";
  files_["/full.tar.gz"] = Build(true, {{dir, "", Entry::kDir},
                                        {dir + "/LICENSE", "license text"},
                                        {dir + "/mediamtx.yml", "logLevel: info\n"},
                                        {dir + "/mediamtx", kBinary}});
  files_["/dir-only.tar.gz"] = Build(true, {{"mediamtx", "", Entry::kDir}, {"README", "x"}});
  files_["/link-only.tar.gz"] = Build(true, {{"mediamtx", "/bin/sh", Entry::kLink}});
  files_["/not-gzip.tar.gz"] = "plain text";
  struct Case {
    std::string name, path, error;
  };
  const std::vector<Case> cases = {
      {"binary in a folder beside other files", "/full.tar.gz", ""},
      {"redirect", "/moved/full.tar.gz", ""},
      {"only a directory named mediamtx", "/dir-only.tar.gz", "archive does not contain a mediamtx binary"},
      {"only a link named mediamtx", "/link-only.tar.gz", "archive does not contain a mediamtx binary"},
      {"missing", "/none.tar.gz", "download failed: HTTP 404"},
      {"corrupt gzip", "/not-gzip.tar.gz", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "bin");
    WriteFile(base_ / "bin" / "mediamtx", "old");
    env_.Set("MEDIAMTX_DOWNLOAD_URL", host_.URL() + c.path);
    // With MEDIAMTX_VERSION unset, the first output line names v1.21.2.
    env_.Unset("MEDIAMTX_VERSION");
    Capture out;
    Result<std::string> r = InstallMediaMtx(base_.string(), out);
    EXPECT_EQ(out.text.substr(0, out.text.find('\n') + 1),
              "Downloading MediaMTX v1.21.2 from " + host_.URL() + c.path + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(ReadFile(*r), kBinary);
      EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all, fs::perms(0755));
      EXPECT_NE(out.text.find("MediaMTX installed at " + *r + "\n"), std::string::npos);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_EQ(r.error().Message(), c.error);
      }
      EXPECT_EQ(ReadFile(base_ / "bin" / "mediamtx"), "old");
      EXPECT_EQ(Names(base_ / "bin"), std::vector<std::string>{"mediamtx"});
    }
  }
}

// A body that ends before its declared length never replaces what is
// installed, whichever form it comes in.
TEST_F(InstallersTest, CutBodyLeavesTheInstalledBinary) {
  // For each form (plain, .gz, .tar.gz), half the bytes are sent while the full length is
  // declared. The URL's suffix matches the form of the body in each case.
  const std::string tgz = Build(true, {{"mediamtx", kBinary}});
  const std::string gz = Build(false, {{"data", kBinary}});
  struct Case {
    std::string name, body;
    size_t declared;
    bool mediamtx;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"plain ffmpeg", kBinary.substr(0, kBinary.size() / 2), kBinary.size(), false, ""},
      {"gzip ffmpeg", gz.substr(0, gz.size() / 2), gz.size(), false, ".gz"},
      {"mediamtx", tgz.substr(0, tgz.size() / 2), tgz.size(), true, ".tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "bin");
    const char* name = c.mediamtx ? "mediamtx" : "ffmpeg";
    WriteFile(base_ / "bin" / name, "old");
    // A fresh peer per case, since each CutPeer answers just one connection.
    CutPeer peer(c.body, c.declared);
    env_.Set(c.mediamtx ? "MEDIAMTX_DOWNLOAD_URL" : "FFMPEG_DOWNLOAD_URL", peer.URL("/x" + c.suffix));
    Capture out;
    Result<std::string> r =
        c.mediamtx ? InstallMediaMtx(base_.string(), out) : InstallFfmpeg(base_.string(), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ReadFile(base_ / "bin" / name), "old");
    // The check that nothing else is left in bin applies only to the ffmpeg cases.
    if (!c.mediamtx) {
      EXPECT_EQ(Names(base_ / "bin"), std::vector<std::string>{"ffmpeg"});
    }
  }
}

// ---- finding ffmpeg and asking it about SRT ----

void Script(const fs::path& p, const std::string& body) { WriteFile(p, "#!/bin/sh\n" + body); }

// "srtp" alone must not count as SRT, while "srt " with a trailing space does. A binary that
// fails, or one that does not exist, is reported as supporting SRT.
TEST_F(InstallersTest, SupportsSrt) {
  Script(base_ / "no-srt", "printf 'Supported file protocols:\\nInput:\\n  file\\n  srtp\\n  rtmp\\n'\n");
  Script(base_ / "with-srt", "printf 'Input:\\n  file\\n  srt \\nOutput:\\n  srt\\n'\n");
  Script(base_ / "fails", "exit 1\n");
  EXPECT_FALSE(SupportsSrt((base_ / "no-srt").string()));
  EXPECT_TRUE(SupportsSrt((base_ / "with-srt").string()));
  EXPECT_TRUE(SupportsSrt((base_ / "fails").string()));
  EXPECT_TRUE(SupportsSrt((base_ / "absent").string()));
  if (access("/usr/bin/ffmpeg", X_OK) == 0) {
    EXPECT_TRUE(SupportsSrt("/usr/bin/ffmpeg"));  // Debian's build carries libsrt
  }
}

// The blocks share PATH and FFMPEG_BINARY and run in order; each one resets FFMPEG_BINARY before
// its lookup.
TEST_F(InstallersTest, ResolveFfmpeg) {
  Script(base_ / "no-srt", "printf 'Input:\\n  file\\n'\n");
  Script(base_ / "path" / "ffmpeg", "printf 'Input:\\n  srt\\n'\n");
  env_.Set("PATH", (base_ / "path").string() + ":/bin");

  {  // An operator's choice stands as given, with the warning.
    // An explicit FFMPEG_BINARY is returned unchanged even without SRT, with exactly one warning
    // line.
    env_.Set("FFMPEG_BINARY", (base_ / "no-srt").string());
    Capture out;
    EXPECT_EQ(ResolveFfmpeg(base_.string(), out), (base_ / "no-srt").string());
    EXPECT_EQ(out.text, "WARNING: " + (base_ / "no-srt").string() +
                            " has no SRT support; relays publish into MediaMTX over SRT, so pull sources will "
                            "not start.\n");
  }
  {  // Found on PATH: made absolute and written into FFMPEG_BINARY.
    env_.Unset("FFMPEG_BINARY");
    // The relative PATH entry "path" only resolves while the working directory is base_. The
    // result must still be an absolute path.
    env_.Set("PATH", "path:/bin");
    std::error_code ec;
    fs::path cwd = fs::current_path();
    fs::current_path(base_);
    Capture out;
    std::string got = ResolveFfmpeg(base_.string(), out);
    // The working directory is restored before any assertion, so a failed ASSERT cannot leave
    // later tests in base_.
    fs::current_path(cwd);
    EXPECT_EQ(got, (base_ / "path" / "ffmpeg").string());
    EXPECT_EQ(out.text, "");
    ASSERT_NE(getenv("FFMPEG_BINARY"), nullptr);
    EXPECT_EQ(std::string(getenv("FFMPEG_BINARY")), got);
  }
  {  // base/bin before PATH; a found ffmpeg without SRT is used after the warning.
    env_.Unset("FFMPEG_BINARY");
    // base/bin/ffmpeg is chosen first even though it lacks SRT. It is removed afterwards so the
    // later blocks find no ffmpeg there.
    Script(base_ / "bin" / "ffmpeg", "printf 'Input:\\n  file\\n'\n");
    Capture out;
    std::string got = ResolveFfmpeg(base_.string(), out);
    EXPECT_EQ(got, (base_ / "bin" / "ffmpeg").string());
    EXPECT_NE(out.text.find("Install an ffmpeg built with libsrt and set FFMPEG_BINARY.\n"), std::string::npos);
    fs::remove(base_ / "bin" / "ffmpeg");
  }
  {  // Nothing anywhere and no auto-install: one warning, FFMPEG_BINARY untouched.
    env_.Unset("FFMPEG_BINARY");
    env_.Set("PATH", "/nonexistent");
    // Auto-install is turned off, so a failed lookup makes no download attempt.
    env_.Set("FFMPEG_AUTO_INSTALL", "0");
    Capture out;
    EXPECT_EQ(ResolveFfmpeg(base_.string(), out), "");
    EXPECT_EQ(out.text,
              "WARNING: ffmpeg not found; pull sources, transcode profiles and watermarks need it (run `vekplane "
              "ffmpeg:install`, or install it and set FFMPEG_BINARY)\n");
    EXPECT_EQ(getenv("FFMPEG_BINARY"), nullptr);
  }
  {  // Auto-install failing: its error line, then the warning.
    env_.Set("FFMPEG_AUTO_INSTALL", "1");
    // The failed download's message is printed with the "ffmpeg:install: " prefix, directly before
    // the not-found warning.
    env_.Set("FFMPEG_DOWNLOAD_URL", host_.URL() + "/gone.gz");
    Capture out;
    EXPECT_EQ(ResolveFfmpeg(base_.string(), out), "");
    EXPECT_NE(out.text.find("ffmpeg:install: download failed: HTTP 404\nWARNING: ffmpeg not found"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vekplane::standalone
