/*
 * Tests the standalone environment against real files, sockets and processes, each test in fresh
 * temporary folders. ScopedEnv clears every variable the environment touches before a test and
 * restores it afterwards, so cases neither see nor leave values. The settings test runs
 * LoadStoredServerSettings and then Defaults, the same order as the entry, over a table of cases.
 * The secret tests check lengths, alphabets, file modes and read-back, and the port test uses a
 * kernel-chosen port. The relaunch test forks a copy of this binary; a static initializer turns
 * that copy into the child side, which talks to the parent through ready, go and out files.
 */
#include "standalone/environment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "dbx/dbx.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::standalone {
namespace {

// Every variable the standalone environment reads or writes.
const char* const kVariables[] = {
    "DB_CONNECTION", "DB_DATABASE", "HTTP_PORT", "PUBLIC_URL", "PUBLIC_HOST", "HTTPS_ENABLED",
    "APP_ENV", "APP_NAME", "CACHE_STORE", "SESSION_DRIVER", "MEDIAMTX_API_URL", "MEDIAMTX_HLS_URL",
    "MEDIAMTX_PLAYBACK_URL", "MEDIAMTX_INTERNAL_RTSP_URL", "MEDIAMTX_INTERNAL_SRT_URL",
    "APP_INTERNAL_URL", "STREAM_RECORDINGS_DIR", "APP_URL", "STREAM_PUBLIC_HOST",
    "STREAM_PUBLIC_URL", "APP_KEY", "HLS_CDN_SECRET"};

// Clears the variables for a test and puts the old values back after it.
class ScopedEnv {
 public:
  // Each set variable is saved before it is unset, so every test starts with all of kVariables
  // unset.
  ScopedEnv() {
    for (const char* k : kVariables) {
      if (const char* v = std::getenv(k)) saved_[k] = v;
      ::unsetenv(k);
    }
  }
  // A variable that was unset at construction is unset again here, even when the test set it.
  ~ScopedEnv() {
    for (const char* k : kVariables) {
      auto it = saved_.find(k);
      if (it == saved_.end()) {
        ::unsetenv(k);
      } else {
        ::setenv(k, it->second.c_str(), 1);
      }
    }
  }

 private:
  // Holds only the variables that were set at construction; a missing key means the variable was
  // unset.
  std::map<std::string, std::string> saved_;
};

// Returns "<unset>" for an absent variable, so an expectation can tell unset apart from a variable
// set to the empty text.
std::string Get(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? "<unset>" : v;
}

// The bytes are compared exactly, so the trailing newline that ensureSecret writes counts.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the permission bits are returned; 0 when stat fails, so a missing file fails a mode
// expectation instead of matching it.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A settings table as the migrations make it, holding `rows`.
void MakeSettings(const std::string& file, const std::map<std::string, std::string>& rows) {
  // ASSERT_TRUE inside a void helper only returns from the helper; the calling test goes on and
  // its later expectations report the damage.
  Result<std::unique_ptr<dbx::DB>> db = dbx::OpenSqlite(file);
  ASSERT_TRUE(db.ok());
  dbx::DB& d = **db;
  // The key column is UNIQUE, so each map key becomes exactly one row.
  ASSERT_TRUE(d.Exec(d.Pool(), "CREATE TABLE settings (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, "
                               "value TEXT, created_at TEXT, updated_at TEXT)")
                  .ok());
  for (const auto& [k, v] : rows) {
    ASSERT_TRUE(d.Exec(d.Pool(), "INSERT INTO settings (key, value) VALUES (?, ?)", {k, v}).ok());
  }
  (void)d.Close();
}

// LoadStoredServerSettings runs before Defaults because Defaults derives APP_URL,
// STREAM_PUBLIC_URL and STREAM_PUBLIC_HOST from the PUBLIC_URL and PUBLIC_HOST it may have copied.
TEST(Environment, StoredSettingsAndDefaults) {
  // Computed once; "{ip}" in the expected values is replaced by this address.
  const std::string ip = PrimaryIP();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // set before; "" is set to the empty text
    std::optional<std::map<std::string, std::string>> stored;  // none: no database file
    std::string port;
    // Only the listed variables are checked; the others in a case may hold anything.
    std::map<std::string, std::string> want;  // "{base}" and "{ip}" are filled in
  };
  const std::vector<Case> cases = {
      {"no database, every default",
       {},
       std::nullopt,
       "1996",
       {{"HTTP_PORT", "1996"}, {"APP_ENV", "production"}, {"APP_NAME", "vek relay"},
        {"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", "{base}/database/database.sqlite"},
        {"CACHE_STORE", "database"}, {"SESSION_DRIVER", "database"},
        {"MEDIAMTX_API_URL", "http://127.0.0.1:9997"}, {"MEDIAMTX_HLS_URL", "http://127.0.0.1:8888"},
        {"MEDIAMTX_PLAYBACK_URL", "http://127.0.0.1:9996"},
        {"MEDIAMTX_INTERNAL_RTSP_URL", "rtsp://127.0.0.1:8554"},
        {"MEDIAMTX_INTERNAL_SRT_URL", "srt://127.0.0.1:8890"},
        {"APP_INTERNAL_URL", "http://127.0.0.1:1996"}, {"STREAM_RECORDINGS_DIR", "{base}/recordings"},
        {"STREAM_PUBLIC_HOST", "{ip}"}, {"APP_URL", "http://{ip}:1996"},
        {"STREAM_PUBLIC_URL", "http://{ip}:1996"}, {"HTTPS_ENABLED", "<unset>"}}},
      {"empty variables are filled",
       {{"APP_NAME", ""}, {"HTTP_PORT", ""}, {"CACHE_STORE", ""}, {"APP_ENV", "local"}},
       std::nullopt,
       "1996",
       {{"APP_NAME", "vek relay"}, {"HTTP_PORT", "1996"}, {"CACHE_STORE", "database"}, {"APP_ENV", "local"}}},
      {"stored TRUE switches HTTPS on",
       {},
       std::map<std::string, std::string>{{"https_enabled", "TRUE"}},
       "1996",
       {{"HTTPS_ENABLED", "1"}}},
      {"stored 0 leaves HTTPS off", {}, std::map<std::string, std::string>{{"https_enabled", "0"}}, "1996",
       {{"HTTPS_ENABLED", "<unset>"}}},
      {"stored false leaves HTTPS off", {}, std::map<std::string, std::string>{{"https_enabled", "false"}},
       "1996", {{"HTTPS_ENABLED", "<unset>"}}},
      {"stored on leaves HTTPS off", {}, std::map<std::string, std::string>{{"https_enabled", "on"}}, "1996",
       {{"HTTPS_ENABLED", "<unset>"}}},
      {"a set HTTPS_ENABLED is kept",
       {{"HTTPS_ENABLED", "0"}},
       std::map<std::string, std::string>{{"https_enabled", "true"}},
       "1996",
       {{"HTTPS_ENABLED", "0"}}},
      {"stored address settings",
       {},
       std::map<std::string, std::string>{{"http_port", " 8080 "},
                                          {"public_url", "https://tv.example"},
                                          {"public_host", "tv.example"},
                                          {"app_name", "not copied"}},
       "8080",
       {{"HTTP_PORT", "8080"}, {"PUBLIC_URL", "https://tv.example"}, {"APP_URL", "https://tv.example"},
        {"STREAM_PUBLIC_URL", "https://tv.example"}, {"STREAM_PUBLIC_HOST", "tv.example"},
        {"APP_INTERNAL_URL", "http://127.0.0.1:8080"}, {"APP_NAME", "vek relay"}}},
      {"a blank stored public_url is ignored",
       {},
       std::map<std::string, std::string>{{"public_url", "   "}},
       "1996",
       {{"PUBLIC_URL", "<unset>"}, {"APP_URL", "http://{ip}:1996"}}},
      {"the environment wins over the stored settings",
       {{"HTTP_PORT", "7000"}},
       std::map<std::string, std::string>{{"http_port", "8080"}},
       "7000",
       {{"HTTP_PORT", "7000"}}},
      {"pgsql reads no stored settings",
       {{"DB_CONNECTION", "pgsql"}},
       std::map<std::string, std::string>{{"http_port", "8080"}, {"https_enabled", "1"}},
       "1996",
       {{"DB_CONNECTION", "pgsql"}, {"HTTP_PORT", "1996"}, {"HTTPS_ENABLED", "<unset>"},
        {"DB_DATABASE", "{base}/database/database.sqlite"}}},
      {"port 80 has no port in APP_URL",
       {},
       std::nullopt,
       "80",
       {{"APP_URL", "http://{ip}"}, {"STREAM_PUBLIC_URL", "http://{ip}"},
        {"APP_INTERNAL_URL", "http://127.0.0.1:80"}, {"HTTP_PORT", "1996"}}},
      {"port 8080 is named in APP_URL",
       {},
       std::nullopt,
       "8080",
       {{"APP_URL", "http://{ip}:8080"}, {"APP_INTERNAL_URL", "http://127.0.0.1:8080"}}},
      {"PUBLIC_HOST from the environment",
       {{"PUBLIC_HOST", "203.0.113.7"}},
       std::nullopt,
       "1996",
       {{"STREAM_PUBLIC_HOST", "203.0.113.7"}, {"APP_URL", "http://{ip}:1996"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the variables are cleared at the start of each case and
    // restored at its end.
    ScopedEnv scope;
    // A new folder per case keeps one case's database from being seen by the next.
    const std::string base = vekplane::testing::TempDir();
    const std::string db_file = base + "/database/database.sqlite";
    // Cases without stored settings get no database folder at all; this is how the check at the
    // end sees whether a file was created.
    if (c.stored) {
      ::mkdir((base + "/database").c_str(), 0755);
      MakeSettings(db_file, *c.stored);
    }
    // A value of "" sets the variable to the empty text, which the code under test treats as
    // unset.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);

    LoadStoredServerSettings(base);
    Defaults(base, c.port);

    // The pair is taken by copy, so the placeholder replacement edits a local string, not the
    // table.
    for (auto [k, v] : c.want) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{base}", base}, {"{ip}", ip}}) {
        for (size_t at; (at = v.find(from)) != std::string::npos;) v.replace(at, from.size(), to);
      }
      EXPECT_EQ(Get(k.c_str()), v) << k;
    }
    // Without stored settings, LoadStoredServerSettings must open nothing that creates the file.
    struct stat st;
    if (!c.stored) {
      EXPECT_NE(::stat(db_file.c_str(), &st), 0) << "a database file was created";
    }
  }
}

// Accepts only an IPv4 dotted address or the literal "localhost", and never a loopback address.
TEST(Environment, PrimaryIPIsAnAddressOrLocalhost) {
  std::string ip = PrimaryIP();
  in_addr a;
  EXPECT_TRUE(ip == "localhost" || ::inet_pton(AF_INET, ip.c_str(), &a) == 1) << ip;
  EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST(Environment, GeneratedSecrets) {
  ScopedEnv scope;
  const std::string storage = vekplane::testing::TempDir() + "/storage";
  Error failure;
  std::string key = ensureSecret(storage, "APP_KEY", "app.key", "base64:", SecretEncoding::kStdPadded, "",
                                 &failure);
  EXPECT_OK(failure) << failure.Message();
  // 51 = 7 characters of "base64:" plus 44 for 32 bytes in padded Base64 (11 groups of 4).
  ASSERT_EQ(key.size(), 51u);
  EXPECT_TRUE(key.starts_with("base64:"));
  // substr(7) drops the "base64:" prefix before decoding.
  std::optional<std::string> raw = base::Base64Decode(key.substr(7));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(Get("APP_KEY"), key);
  // The file holds the value followed by one newline.
  EXPECT_EQ(ReadFile(storage + "/app/app.key"), key + "\n");
  EXPECT_EQ(Mode(storage + "/app/app.key"), 0600u);
  EXPECT_EQ(Mode(storage + "/app"), 0755u);

  std::string secret = ensureSecret(storage, "HLS_CDN_SECRET", "gateway.secret", "",
                                    SecretEncoding::kURLUnpadded, kGatewaySecretPattern);
  // 43 characters: 32 bytes are 256 bits, and 256 / 6 rounds up to 43 unpadded URL-safe
  // characters.
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << secret;
  EXPECT_EQ(ReadFile(storage + "/app/gateway.secret"), secret + "\n");
  EXPECT_EQ(Mode(storage + "/app/gateway.secret"), 0600u);

  // The next start reads both back.
  ::unsetenv("APP_KEY");
  ::unsetenv("HLS_CDN_SECRET");
  // With the variables unset, the same calls must return the values stored in the files, not new
  // ones.
  EXPECT_EQ(ensureSecret(storage, "APP_KEY", "app.key", "base64:", SecretEncoding::kStdPadded, ""), key);
  EXPECT_EQ(ensureSecret(storage, "HLS_CDN_SECRET", "gateway.secret", "", SecretEncoding::kURLUnpadded,
                         kGatewaySecretPattern),
            secret);
}

TEST(Environment, SecretFiles) {
  struct Case {
    std::string name, file_content, env_value;
    // When true, the trimmed file content is the expected result; when false, a new secret must
    // replace the file.
    bool kept;  // the file's trimmed value is used
  };
  const std::vector<Case> gateway = {
      {"a space is rejected", "two words\n", "", false},
      {"a double quote is rejected", "ab\"cd\n", "", false},
      {"blank is rejected", " \n\t", "", false},
      {"the pattern's characters are kept", "  Ab9!$()*+.;<=>[]^_,@#&-  \n", "", true},
      {"the environment is used unchecked", "", "has space \"x\"", true},
  };
  for (const Case& c : gateway) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope;
    const std::string storage = vekplane::testing::TempDir();
    ::mkdir((storage + "/app").c_str(), 0755);
    const std::string path = storage + "/app/gateway.secret";
    // An empty file_content means no file is written; the blank case " \n\t" is not empty, so it
    // does write a file.
    if (!c.file_content.empty()) {
      std::ofstream(path, std::ios::binary) << c.file_content;
      ::chmod(path.c_str(), 0644);
    }
    // An empty env_value leaves HLS_CDN_SECRET unset, so ensureSecret falls back to the file.
    if (!c.env_value.empty()) ::setenv("HLS_CDN_SECRET", c.env_value.c_str(), 1);
    std::string got = ensureSecret(storage, "HLS_CDN_SECRET", "gateway.secret", "",
                                   SecretEncoding::kURLUnpadded, kGatewaySecretPattern);
    // The variable must be set to the returned value in every case.
    EXPECT_EQ(Get("HLS_CDN_SECRET"), got);
    if (!c.env_value.empty()) {
      EXPECT_EQ(got, c.env_value);
    } else if (c.kept) {
      // Trimming removes the two leading spaces and the trailing "  \n".
      EXPECT_EQ(got, "Ab9!$()*+.;<=>[]^_,@#&-");
      // An accepted file is left exactly as it was.
      EXPECT_EQ(ReadFile(path), c.file_content);
    } else {
      // A rejected file is replaced by a new 43-character secret with mode 0600, even though the
      // old file was 0644.
      EXPECT_EQ(got.size(), 43u);
      EXPECT_EQ(ReadFile(path), got + "\n");
      EXPECT_EQ(Mode(path), 0600u);
    }
  }

  // Any non-blank application key is used as it stands after trimming.
  ScopedEnv scope;
  const std::string storage = vekplane::testing::TempDir();
  ::mkdir((storage + "/app").c_str(), 0755);
  std::ofstream(storage + "/app/app.key") << "  not base64 at all \"\n";
  // With an empty pattern any non-blank content is accepted, so even a stray quote survives
  // trimming.
  EXPECT_EQ(ensureSecret(storage, "APP_KEY", "app.key", "base64:", SecretEncoding::kStdPadded, ""),
            "not base64 at all \"");
}

// A regular file sits where the storage folder belongs, so creating storage/app must fail.
TEST(Environment, UnwritableStorageStillSetsTheSecret) {
  ScopedEnv scope;
  const std::string dir = vekplane::testing::TempDir();
  std::ofstream(dir + "/storage") << "a file where the folder belongs\n";
  Error failure;
  std::string key = ensureSecret(dir + "/storage", "APP_KEY", "app.key", "base64:",
                                 SecretEncoding::kStdPadded, "", &failure);
  EXPECT_EQ(key.size(), 51u);
  EXPECT_EQ(Get("APP_KEY"), key);
  // The failure is reported only through the out-parameter; the key is still returned and set.
  ASSERT_TRUE(failure);
  EXPECT_NE(failure.Message().find("app.key"), std::string::npos) << failure.Message();
  // The Base64 body of the key must not leak into the error message.
  EXPECT_EQ(failure.Message().find(key.substr(7)), std::string::npos) << "the key is in the message";
}

// A zero port from value-initialization lets the kernel pick a free port; getsockname then reads
// which one.
TEST(Environment, PortAvailable) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  // Taken while this process listens on it.
  EXPECT_FALSE(PortAvailable(port));
  ::close(fd);
  // After close the same port probes as free again.
  EXPECT_TRUE(PortAvailable(port));
  EXPECT_FALSE(PortAvailable("not a port"));
  // Outside the 16-bit port range, so it cannot be probed and counts as unavailable.
  EXPECT_FALSE(PortAvailable("70000"));
}

// The relaunched side: a copy of this test binary started by the test below
// with VEK_RELAUNCH_DIR set. It records its executable, opens a descriptor
// without close-on-exec, blocks and ignores signals, changes its
// environment, then waits until its file has been replaced and relaunches.
[[maybe_unused]] const bool kRelaunchChild = [] {
  // Runs during static initialization in every run of this binary; without VEK_RELAUNCH_DIR it
  // does nothing, and with it this lambda never returns.
  const char* dir = std::getenv("VEK_RELAUNCH_DIR");
  if (dir == nullptr) return false;
  // Called before the parent renames the file, so the captured path is prog, not prog.old.
  CaptureProcess();
  std::string d = dir;
  ::dup2(::open("/dev/null", O_RDONLY), 9);
  ::signal(SIGUSR1, SIG_IGN);
  // SIGINT and SIGTERM are blocked here and SIGUSR1 is ignored above; the script checks that both
  // masks come back empty.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::setenv("VEK_AFTER_START", "1", 1);
  // Tells the parent that setup is done and the path has been captured.
  std::ofstream(d + "/ready") << "ready\n";
  struct stat st;
  // Waits up to 1000 × 10 ms, about 10 seconds, for the parent to create the go file.
  for (int i = 0; i < 1000 && ::stat((d + "/go").c_str(), &st) != 0; ++i) ::usleep(10 * 1000);
  // The list replaces the whole environment: VEK_AFTER_START, set above, must come back unset in
  // the script.
  Error e = Relaunch({"VEK_MARK=saved value", "PATH=/usr/bin:/bin"});
  // Reached only when Relaunch fails; the message lands in out, so the final comparison shows it,
  // and the exit status is 3.
  std::ofstream(d + "/out") << "relaunch failed: " << e.Message() << "\n";
  ::_exit(3);
}();

TEST(Relaunch, RunsTheFileNowAtThePathWithTheSavedEnvironment) {
  const std::string dir = vekplane::testing::TempDir();
  const std::string prog = dir + "/prog";
  {
    // A copy is renamed instead of the running test binary, which the test runner still needs.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream out(prog, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(prog.c_str(), 0755);
  // The forked child execs the copy with two arguments and VEK_RELAUNCH_DIR, which switches on the
  // static child side.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("VEK_RELAUNCH_DIR", dir.c_str(), 1);
    execl(prog.c_str(), prog.c_str(), "first", "second arg", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct stat st;
  // Waits up to 3000 × 10 ms, about 30 seconds, for the child's ready file.
  for (int i = 0; i < 3000 && ::stat((dir + "/ready").c_str(), &st) != 0; ++i) ::usleep(10 * 1000);
  ASSERT_EQ(::stat((dir + "/ready").c_str(), &st), 0) << "the child did not start";

  // What a self-update does: the running file moves aside, a new one takes
  // its place.
  ASSERT_EQ(::rename(prog.c_str(), (prog + ".old").c_str()), 0);
  // The new file at the old path is a shell script that reports its path, arguments, environment,
  // descriptor 9 and signal masks to out.
  std::ofstream(prog) << "#!/bin/sh\n"
                         "{ echo \"exe=$0\"; echo \"args=$1|$2|$#\"; echo \"mark=$VEK_MARK\";\n"
                         "  echo \"after=${VEK_AFTER_START-unset}\";\n"
                         "  if [ -e /proc/$$/fd/9 ]; then echo fd9=open; else echo fd9=closed; fi;\n"
                         // Read by the shell itself: a child reading the shell's status may
                         // catch it inside a fork, with every signal blocked for a moment.
                         "  while read -r l; do case $l in SigBlk*|SigIgn*) printf '%s\\n' \"$l\";; esac;\n"
                         "  done < /proc/$$/status; } > \"$(dirname \"$0\")/out\"\n";
  ::chmod(prog.c_str(), 0755);
  // Releases the child to call Relaunch.
  std::ofstream(dir + "/go") << "go\n";

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A clean exit 0 comes from the script; a failed Relaunch would give status 3.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // glibc keeps its two internal real-time signals (32 and 33) out of reach
  // of sigaction, so an ignore inherited from whoever started the test on
  // them cannot be reset and says nothing about Relaunch: leave those bits.
  std::string out = ReadFile(dir + "/out");
  // at + 8 skips "SigIgn:" and the tab, and the next 16 characters are the hexadecimal mask.
  if (size_t at = out.find("SigIgn:\t"); at != std::string::npos && out.size() >= at + 8 + 16) {
    // Signal n is bit n-1, so 0x180000000 holds bits 31 and 32, which are signals 32 and 33.
    uint64_t ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16) & ~uint64_t{0x180000000};
    out.replace(at + 8, 16, fmt::format("{:016x}", ignored));
  }
  // exe shows the file now at the path was run, not the renamed image; fd9 shows that descriptors
  // from 3 up were closed.
  EXPECT_EQ(out, "exe=" + prog +
                                        "\nargs=first|second arg|2\nmark=saved value\nafter=unset\nfd9=closed\n"
                                        "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace vekplane::standalone
