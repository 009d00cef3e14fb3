/*
 * Tests the self-update path end to end against a local HTTP server, using shell scripts as
 * executables and libarchive to build archives in memory. Each case resets a temporary folder
 * holding "vekplane" and "vekplane.old". The fixture's server serves only paths present in files_
 * and only to the updater's User-Agent, and it counts requests so a case can assert whether a
 * download happened. Successful cases check the swapped contents, permissions and log, while
 * failing ones check the error prefix and an unchanged folder.
 */
#include "standalone/selfupdate.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "httpd/test_server.h"
#include "testing/ok.h"

namespace vekplane::standalone {
namespace {

namespace fs = std::filesystem;

// An archive in memory: "tgz", "tar" or "zip", files in the order given.
std::string Archive(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& files) {
  // Builds the archive into a string through the write callback. "tgz" adds gzip on top of the
  // tar, so its output starts with the gzip magic and extractBinaryFromBytes reads it as kTarGz.
  struct archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == "tgz") archive_write_add_filter_gzip(a);
  }
  // One byte per last block means no padding, so the string holds only the archive's own bytes.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // Every entry is a regular 0755 file, and its size is set before the header so the data
    // written matches it.
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const std::string kOld = "#!/bin/sh\necho old version\n";
// Succeeds only for "help" with SKIP_BOOT=1 and exits 9 on anything else, so a passing case shows
// sanityCheck passed both.
const std::string kNew = "#!/bin/sh\n[ \"$1\" = help ] && [ \"$SKIP_BOOT\" = 1 ] && echo usage && exit 0\nexit 9\n";
// Writes to stderr and exits 1; since sanityCheck merges stderr into its output, the error ends in
// "exit status 1 cannot run here".
const std::string kBroken = "#!/bin/sh\necho 'cannot run here' >&2\nexit 1\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Maps each name to its contents, so a failed update can be shown to leave the folder exactly as
// it was.
std::map<std::string, std::string> Folder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = ReadFile(e.path());
  return out;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name go into the folder name, so separate runs and tests do not share
    // files.
    dir_ = fs::temp_directory_path() /
           ("vektest-selfupdate-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "vekplane").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rebuilds the folder with "vekplane" holding kOld, and optionally an existing ".old", so each
  // case starts from the same state.
  void Reset(bool withOld) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(exe_) << kOld;
    fs::permissions(exe_, fs::perms(0755));
    if (withOld) std::ofstream(exe_ + ".old") << "older";
  }

  std::map<std::string, std::string> files_;
  std::atomic<int> requests_{0};
  // An unknown path and a wrong User-Agent both give 404, so the "missing" case fails with
  // "download failed: HTTP 404".
  httpd::TestServer host_{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    ++requests_;
    auto it = files_.find(std::string(r.Path));
    if (it == files_.end() || r.Header.Get("User-Agent") != "vek-relay-updater") {
      w.WriteHeader(404);
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(it->second);
  }};
  fs::path dir_;
  std::string exe_;
};

// Upper-case digits with surrounding whitespace show trimming and lower-casing, and
// "sha256:sha-256:" shows both prefixes strip in order. 63 digits, a "g", an "md5:" prefix and
// empty input all give "".
TEST(NormalizeChecksum, Forms) {
  const std::string hex(64, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {hex, hex},
      {"  SHA256:" + std::string(64, 'A') + " \n", hex},
      {"sha-256:" + hex, hex},
      {"sha256:sha-256:" + hex, hex},
      {hex.substr(1), ""},
      {hex.substr(1) + "g", ""},
      {"md5:" + hex, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeChecksum(c.in), c.want) << c.in;
}

// The .bin entry beats "vekplane" by the first rule; "vekplane-linux-amd64x" has no dot, so
// "vekplane.exe" wins; a lone "tool" is taken whatever its name.
TEST(Pick, Rules) {
  auto names = [](std::vector<std::string> ns) {
    std::vector<Candidate> out;
    for (auto& n : ns) out.push_back({n, "data of " + n});
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    std::string want, error;
  } cases[] = {
      {{}, "", "the archive contains no files"},
      {{"README", "vekplane", "vekplane-linux-amd64.bin"}, "vekplane-linux-amd64.bin", ""},
      {{"vekplane-linux-amd64x", "vekplane.exe"}, "vekplane.exe", ""},
      {{"tool"}, "tool", ""},
      {{"a", "b"}, "",
       "the archive has several files and none is vekplane-linux-amd64 or vekplane: a, b"},
  };
  for (const Case& c : cases) {
    Result<Extracted> r = pick(names(c.names));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->name, c.want);
      EXPECT_EQ(r->data, "data of " + c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(SelfUpdateTest, Cases) {
  files_["/raw"] = kNew;
  // The executable sits under "dist/", which shows that pick compares base names.
  files_["/release.tar.gz"] = Archive("tgz", {{"README", "read me"}, {"dist/vekplane-linux-amd64", kNew}});
  files_["/release.tar"] = Archive("tar", {{"vekplane", kNew}});
  // A zip with one entry installs it under its own name, so the log says "installing tool".
  files_["/tool.zip"] = Archive("zip", {{"bin/tool", kNew}});
  files_["/two.zip"] = Archive("zip", {{"a", kNew}, {"b", kNew}});
  files_["/broken"] = kBroken;
  // Starts with the gzip magic, so it is read as a tar.gz and fails inside libarchive; that
  // message is not fixed, hence "*" below.
  files_["/corrupt.tar.gz"] = std::string("\x1f\x8b", 2) + "not really gzip";
  auto sum = [&](const std::string& path) { return base::Sha256Hex(files_[path]); };

  struct Case {
    std::string name, path, checksum;
    std::string error;      // "" on success; a prefix of the error otherwise
    std::string installed = "";  // the "installing" name on success
    // False where the URL or checksum checks must stop before any request is made.
    bool downloads = true;
  };
  const std::vector<Case> cases = {
      {"raw executable", "/raw", " SHA256:" + base::ToUpperASCII(sum("/raw")) + " ", "", "vekplane"},
      {"tar.gz with README", "/release.tar.gz", sum("/release.tar.gz"), "", "vekplane-linux-amd64"},
      {"plain tar", "/release.tar", sum("/release.tar"), "", "vekplane"},
      {"zip holding only tool", "/tool.zip", sum("/tool.zip"), "", "tool"},
      {"zip holding a and b", "/two.zip", sum("/two.zip"),
       "the archive has several files and none is vekplane-linux-amd64 or vekplane: a, b"},
      {"no address", "", "", "the release has no download URL", "", false},
      {"63 digits", "/raw", sum("/raw").substr(1),
       "the release has no SHA-256 checksum; refusing to install an unverifiable file", "", false},
      {"md5", "/raw", "md5:" + sum("/raw"), "the release has no SHA-256 checksum", "", false},
      {"missing", "/gone", sum("/raw"), "download failed: HTTP 404"},
      {"mismatch", "/raw", std::string(64, '0'), "checksum mismatch: expected " + std::string(64, '0')},
      {"corrupt gzip", "/corrupt.tar.gz", sum("/corrupt.tar.gz"), "*"},
      {"does not run", "/broken", sum("/broken"),
       "the downloaded file does not run on this machine: exit status 1 cannot run here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(/*withOld=*/true);
    const auto before = Folder(dir_);
    const int seen = requests_;
    std::string url = c.path.empty() ? "" : host_.URL() + c.path;
    UpdateOutcome u = SelfUpdateTo(exe_, url, c.checksum, nullptr);
    // Exactly one request when a download is expected, none when validation stops first.
    EXPECT_EQ(requests_ - seen, c.downloads ? 1 : 0);
    if (c.error.empty()) {
      ASSERT_OK(u.error) << u.error.Message() << "\n" << u.log;
      EXPECT_EQ(ReadFile(exe_), kNew);
      EXPECT_EQ(ReadFile(exe_ + ".old"), kOld);
      EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
      auto after = Folder(dir_);
      // Two entries show that the temporary download and "vekplane.new" were both removed.
      EXPECT_EQ(after.size(), 2u);  // the new file and ".old", nothing else
      EXPECT_NE(u.log.find("installing " + c.installed + " ("), std::string::npos) << u.log;
      EXPECT_NE(u.log.find("installed to " + exe_ + " (previous version kept as vekplane.old)\n"),
                std::string::npos)
          << u.log;
    } else {
      ASSERT_TRUE(u.error);
      if (c.error != "*") {
        EXPECT_EQ(u.error.Message().rfind(c.error, 0), 0u) << u.error.Message();
      }
      // A failed update must leave every file, the earlier ".old" included, as it was.
      EXPECT_EQ(Folder(dir_), before);
    }
  }
}

TEST_F(SelfUpdateTest, LogLinesGoToTheWriter) {
  Reset(false);
  files_["/raw"] = kNew;
  struct Capture final : commands::Writer {
    void Write(std::string_view s) override { text.append(s); }
    std::string text;
  } out;
  UpdateOutcome u = SelfUpdateTo(exe_, host_.URL() + "/raw", base::Sha256Hex(kNew), &out);
  ASSERT_OK(u.error) << u.error.Message();
  EXPECT_EQ(u.log, "downloading " + host_.URL() + "/raw\ndownloaded " + std::to_string(kNew.size()) +
                       " bytes, sha256 " + base::Sha256Hex(kNew) + "\ninstalling vekplane (" +
                       std::to_string(kNew.size()) + " bytes)\ninstalled to " + exe_ +
                       " (previous version kept as vekplane.old)\n");
  std::string prefixed;
  // Builds the expected writer output by prefixing each log line in turn, so the writer must
  // receive the same lines as u.log, in the same order.
  for (size_t at = 0; at < u.log.size();) {
    size_t nl = u.log.find('\n', at);
    prefixed += "[update] " + u.log.substr(at, nl + 1 - at);
    at = nl + 1;
  }
  EXPECT_EQ(out.text, prefixed);
}

// A check that hangs is killed at its limit, with what it started.
TEST_F(SelfUpdateTest, HangingCheckIsKilledWithItsChildren) {
  const std::string pidFile = (dir_ / "child.pid").string();
  const std::string hang = (dir_ / "hang").string();
  // The script starts a background sleep, records its pid, prints "stuck" and waits; killing only
  // the shell would leave the sleep running for 60 seconds.
  std::ofstream(hang) << "#!/bin/sh\nsleep 60 &\necho $! > " << pidFile << "\necho stuck\nwait\n";
  fs::permissions(hang, fs::perms(0755));
  auto start = std::chrono::steady_clock::now();
  Error err = sanityCheck(hang, std::chrono::milliseconds(700));
  // This is far below the 60-second sleep, so the end came from the 700 ms deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(err);
  // The killed status followed by the trimmed output "stuck".
  EXPECT_EQ(err.Message(), "signal: killed stuck");
  pid_t child = std::stoi(ReadFile(pidFile));
  // Gone, or a zombie waiting for whoever adopted it.
  auto gone_or_zombie = [&] {
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    size_t paren = stat.rfind(')');
    // In /proc/<pid>/stat the state letter follows the ") " after the command name, and searching
    // from the last ')' copes with names that contain parentheses; an unreadable file means the
    // process is gone.
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
  };
  bool gone = false;
  // Polls up to 50 times, 20 ms apart, about one second in all, because the kill takes effect
  // asynchronously.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = gone_or_zombie();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vekplane::standalone
