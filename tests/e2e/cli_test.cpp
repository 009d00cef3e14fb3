// The executable's command line: usage and exit codes, unknown commands,
// serve's option errors, health against loopback servers, the `.env` file,
// and console commands on SQLite.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>

#include "e2e/proc.h"
#include "httpd/server.h"
#include "testing/ok.h"
#include "testing/testing.h"

namespace vekplane::e2e {
namespace {

using Env = std::map<std::string, std::string>;

const char kUsage[] =
    "vekplane — vek relay control plane\n"
    "\n"
    "Usage: vekplane <command> [options]\n"
    "\n"
    "  serve                  Run the HTTP server (and the scheduler unless --no-scheduler)\n"
    "  serve --standalone     One-file server: gateway + app + MediaMTX supervisor on HTTP_PORT (1996)\n"
    "  mediamtx:install       Download the MediaMTX 1.21.2 release into ./bin (standalone mode does this on first start)\n"
    "  ffmpeg:install         Download a static ffmpeg (b6.1.1) into ./bin (standalone mode does this on first start)\n"
    "  schedule:work          Run only the scheduler\n"
    "  health                 Exit 0 when the local server answers /up (container healthcheck)\n"
    "  migrate                Run the database migrations\n"
    "  migrate:status         Show the status of each migration\n"
    "  admin:create           Create an administrator account for the web UI and API\n"
    "  stream:sync            Reconcile every channel with the MediaMTX media server\n"
    "  stream:sample          Store a statistics sample (viewers, traffic, host usage) and detect channel state changes\n"
    "  stats:prune            Delete statistics samples and events older than the retention period\n"
    "  epg:import             Import XMLTV sources that are due and prune old programmes\n";

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A database path that cannot be opened: the commands that must not touch
// the database show it by not failing on it.
const char kBadDB[] = "/proc/vekplane-nowhere/app.sqlite";

TEST(Cli, UsageAndExitCodes) {
  std::string dir = testing::TempDir();
  Outcome none = RunVek({}, {}, dir);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, kUsage);
  EXPECT_EQ(none.err, "");
  for (const char* help : {"help", "-h", "--help", "list"}) {
    Outcome o = RunVek({help}, {}, dir);
    EXPECT_EQ(o.code, 0) << help;
    EXPECT_EQ(o.out, kUsage) << help;
  }
}

TEST(Cli, UnknownCommandsAreQuoted) {
  std::string dir = testing::TempDir();
  struct Case {
    std::string command, err;
  } cases[] = {
      {"Serve", "Unknown command \"Serve\".\n\n"},
      {"bad\tname\x01", "Unknown command \"bad\\tname\\x01\".\n\n"},
      {"", "Unknown command \"\".\n\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunVek({c.command}, {{"DB_DATABASE", kBadDB}}, dir);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, kUsage);
  }
}

TEST(Cli, ServeOptionErrorsOpenNoDatabase) {
  std::string dir = testing::TempDir();
  Env env{{"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", dir + "/db/app.sqlite"}};
  Outcome o = RunVek({"serve", "--bogus"}, env, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("flag provided but not defined: -bogus\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("  -no-scheduler\n"), std::string::npos);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(Exists(dir + "/db/app.sqlite"));
  EXPECT_FALSE(Exists(dir + "/db"));

}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<httpd::Server>(
        httpd::ServerOptions{}, [this](httpd::ResponseWriter& w, httpd::Request& r) {
          if (r.Path == "/up") {
            w.WriteHeader(200);
            (void)w.Write("fine");
          } else if (r.Path == "/moved") {
            w.Header().Set("Location", "/up");
            w.WriteHeader(302);
          } else {
            ++broken_hits_;
            w.WriteHeader(500);
          }
        });
    ASSERT_OK(srv_->Listen("127.0.0.1:0"));
    base_ = "http://127.0.0.1:" + std::to_string(srv_->Port());
  }
  void TearDown() override { (void)srv_->Shutdown(std::chrono::seconds(2)); }

  std::atomic<int> broken_hits_{0};
  std::unique_ptr<httpd::Server> srv_;
  std::string base_;
};

TEST_F(HealthTest, AnswersAndFailures) {
  std::string dir = testing::TempDir();
  Env env{{"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", kBadDB}};

  Outcome o = RunVek({"health", base_ + "/up"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "ok\n");

  o = RunVek({"health", base_ + "/moved"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;

  o = RunVek({"health", base_ + "/broken"}, env, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "unhealthy:\n");
  EXPECT_EQ(o.out, "");

  o = RunVek({"health", "http://127.0.0.1:" + std::to_string(FreePort()) + "/up"}, env, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("unhealthy: ", 0), 0u) << o.err;
  EXPECT_GT(o.err.size(), std::string("unhealthy: \n").size());

  // HEALTH_URL when no address is given; the argument wins over it.
  Env with_url = env;
  with_url["HEALTH_URL"] = base_ + "/up";
  EXPECT_EQ(RunVek({"health"}, with_url, dir).code, 0);
  EXPECT_EQ(RunVek({"health", base_ + "/broken"}, with_url, dir).code, 1);
}

TEST_F(HealthTest, DotEnvFillsWhatTheEnvironmentLacks) {
  std::string dir = testing::TempDir();
  Env env{{"DB_DATABASE", kBadDB}};
  auto write_env = [&](const std::string& text) {
    std::ofstream(dir + "/.env", std::ios::binary) << text;
  };

  // CRLF lines, export, quotes, and the first of two lines with one key.
  write_env("# local\r\nexport HEALTH_URL = \"" + base_ + "/up\"\r\nHEALTH_URL=" + base_ +
            "/broken\r\n");
  Outcome o = RunVek({"health"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;

  // The process environment wins.
  Env set = env;
  set["HEALTH_URL"] = base_ + "/broken";
  EXPECT_EQ(RunVek({"health"}, set, dir).code, 1);

  // APP_BASE_PATH names the folder of .env.
  std::string other = testing::TempDir();
  EXPECT_EQ(RunVek({"health"}, {{"APP_BASE_PATH", dir}, {"DB_DATABASE", kBadDB}}, other).code, 0);

  // A line of 65,536 bytes stops the reading there, with one line naming
  // the file and the line; keys after it are not set.
  write_env("A=1\nLONG=" + std::string(65536, 'x') + "\nHEALTH_URL=" + base_ + "/broken\n");
  o = RunVek({"health", base_ + "/up"}, env, dir);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err.rfind(".env:2: ", 0), 0u) << o.err.substr(0, 200);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  // HEALTH_URL after the long line stays unset: the built-in address is
  // asked, not the one in the file.
  broken_hits_ = 0;
  RunVek({"health"}, env, dir, std::chrono::seconds(10));
  EXPECT_EQ(broken_hits_, 0);
}

TEST(Cli, ConsoleCommandsOnSqlite) {
  std::string dir = testing::TempDir();
  Env env{{"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", dir + "/app.sqlite"},
          {"BCRYPT_ROUNDS", "4"}, {"CACHE_STORE", "memory"}};
  Outcome o = RunVek({"migrate"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(" ... DONE\n"), std::string::npos);
  o = RunVek({"migrate"}, env, dir);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Nothing to migrate.\n");
  o = RunVek({"migrate:status"}, env, dir);
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find(" [1] Ran\n"), std::string::npos);

  // Standard input is closed: both prompts, nothing read, refused.
  o = RunVek({"admin:create"}, env, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "E-mail: Password: An e-mail and a password of at least 8 characters are required.\n");
  // Stored as the API stores addresses, so that the sign-in finds it.
  o = RunVek({"admin:create", "-email", " Root@Example.com ", "--password=long-enough"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "Admin root@example.com is ready.\n");
  // Addresses no sign-in could match are refused.
  for (const char* bad : {"not-an-email", "two words@example.com", "a@b@c", "x@"}) {
    o = RunVek({"admin:create", std::string("--email=") + bad, "--password=long-enough"}, env, dir);
    EXPECT_EQ(o.code, 1) << bad;
    EXPECT_EQ(o.out, std::string("Not a valid e-mail address: \"") + bad + "\"\n");
  }

  // A database file that cannot be opened fails the command (SQLite opens
  // the file on first use, so the failure is the command's own line).
  Env bad = env;
  bad["DB_DATABASE"] = kBadDB;
  o = RunVek({"migrate"}, bad, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Migration failed: unable to open database file\n") << o.err;
}

// The installers download into <base>/bin without opening the database.
TEST(Cli, InstallersOpenNoDatabase) {
  std::string dir = testing::TempDir();
  const std::string binary = "#!/bin/sh\necho installed\n";
  // A gzip member of `binary` made once with gzip(1), so the test needs no
  // compressor of its own.
  {
    std::ofstream(dir + "/ffmpeg") << binary;
    ASSERT_EQ(std::system(("gzip -k -n " + dir + "/ffmpeg && tar -C " + dir +
                           " -czf " + dir + "/mtx.tar.gz --transform s/ffmpeg/mediamtx/ ffmpeg")
                              .c_str()),
              0);
  }
  httpd::Server host(httpd::ServerOptions{}, [&](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string name = r.Path == "/ffmpeg-linux-x64.gz" ? "/ffmpeg.gz" : r.Path == "/mtx.tar.gz" ? "/mtx.tar.gz" : "";
    if (name.empty()) {
      w.WriteHeader(404);
      return;
    }
    std::ifstream f(dir + name, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), {});
    w.WriteHeader(200);
    (void)w.Write(body);
  });
  ASSERT_OK(host.Listen("127.0.0.1:0"));
  std::string url = "http://127.0.0.1:" + std::to_string(host.Port());
  std::string base = dir + "/base";
  Env env{{"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", kBadDB}, {"APP_BASE_PATH", base},
          {"FFMPEG_DOWNLOAD_URL", url + "/ffmpeg-linux-x64.gz"}, {"MEDIAMTX_DOWNLOAD_URL", url + "/mtx.tar.gz"}};

  Outcome o = RunVek({"ffmpeg:install"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Downloading ffmpeg (b6.1.1) from " + url + "/ffmpeg-linux-x64.gz\nffmpeg installed at " + base +
                       "/bin/ffmpeg\n");
  o = RunVek({"mediamtx:install"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Downloading MediaMTX v1.21.2 from " + url + "/mtx.tar.gz\nMediaMTX installed at " + base +
                       "/bin/mediamtx\n");
  for (const char* name : {"/bin/ffmpeg", "/bin/mediamtx"}) {
    std::ifstream f(base + name, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), binary) << name;
  }

  env["MEDIAMTX_DOWNLOAD_URL"] = url + "/gone.tar.gz";
  o = RunVek({"mediamtx:install"}, env, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "download failed: HTTP 404\n");
  (void)host.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vekplane::e2e

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "httpd/raw_conn.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

// "-h" and "--help" on every command print its usage and run nothing: no
// database is opened, no file written, nothing downloaded, no server or
// scheduler started.
TEST(Cli, HelpOnEveryCommandRunsNothing) {
  struct Case {
    std::vector<std::string> args;  // the command line before the help option
    std::string usage;              // the first line
    std::string option;             // one option the help lists ("" for none)
  };
  const std::vector<Case> cases = {
      {{"serve"}, "Usage: vekplane serve [options]", "  -no-scheduler\n"},
      {{"serve", "--standalone"}, "Usage: vekplane serve [options]", "  -listen string\n"},
      {{"mediamtx:install"}, "Usage: vekplane mediamtx:install", ""},
      {{"ffmpeg:install"}, "Usage: vekplane ffmpeg:install", ""},
      {{"schedule:work"}, "Usage: vekplane schedule:work", ""},
      {{"health"}, "Usage: vekplane health [address]", ""},
      {{"migrate"}, "Usage: vekplane migrate", ""},
      {{"migrate:status"}, "Usage: vekplane migrate:status", ""},
      {{"admin:create"}, "Usage: vekplane admin:create [options]", "  -if-missing\n"},
      {{"stream:sync"}, "Usage: vekplane stream:sync [options]", "  -quiet-unchanged\n"},
      {{"stream:sample"}, "Usage: vekplane stream:sample", ""},
      {{"stats:prune"}, "Usage: vekplane stats:prune", ""},
      {{"epg:import"}, "Usage: vekplane epg:import [options]", "  -force\n"},
  };
  const int closed = FreePort();
  for (const Case& c : cases) {
    for (const char* help : {"-h", "--help"}) {
      const std::string line = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " " + help;
      SCOPED_TRACE(line);
      const std::string base = testing::TempDir();
      Env env{{"APP_BASE_PATH", base},
              {"DB_CONNECTION", "sqlite"},
              {"DB_DATABASE", base + "/db/app.sqlite"},
              {"SERVER_LISTEN", "127.0.0.1:" + std::to_string(FreePort())},
              {"MEDIAMTX_API_URL", "http://127.0.0.1:" + std::to_string(closed)},
              {"MEDIAMTX_DOWNLOAD_URL", "http://127.0.0.1:" + std::to_string(closed) + "/m.tar.gz"},
              {"FFMPEG_DOWNLOAD_URL", "http://127.0.0.1:" + std::to_string(closed) + "/f.gz"},
              {"HEALTH_URL", "http://127.0.0.1:" + std::to_string(closed) + "/up"}};
      std::vector<std::string> args = c.args;
      args.push_back(help);
      // A command that ran would block (serve, schedule:work) or fail.
      Outcome o = RunVek(args, env, base, 15s);
      EXPECT_EQ(o.code, 0) << o.out << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.out.substr(0, o.out.find('\n')), c.usage) << o.out;
      if (!c.option.empty()) {
        EXPECT_NE(o.out.find(c.option), std::string::npos) << o.out;
      }
      // Nothing was made in the base folder (no database, no storage, no bin).
      EXPECT_TRUE(std::filesystem::is_empty(base)) << o.out;
    }
  }
  // Where an option may not stand, "-h" is not a help request: it is the
  // value of --name here (and the command then runs as asked).
  const std::string base = testing::TempDir();
  Env env{{"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", base + "/app.sqlite"}, {"BCRYPT_ROUNDS", "4"},
          {"APP_BASE_PATH", base}};
  ASSERT_EQ(RunVek({"migrate"}, env, base).code, 0);
  Outcome o = RunVek({"admin:create", "--name", "-h", "--email=a@b.c", "--password=long-enough"}, env, base);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "Admin a@b.c is ready.\n");
}

// SIGHUP (the terminal closed) stops serve and schedule:work the way SIGINT
// and SIGTERM do: a clean stop and exit code 0, not death by the signal.
TEST(Cli, HangUpStopsCleanly) {
  const std::string base = testing::TempDir();
  Env env{{"APP_BASE_PATH", base},
          {"DB_CONNECTION", "sqlite"},
          {"CACHE_STORE", "memory"},
          {"MEDIAMTX_API_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
          {"MEDIAMTX_TIMEOUT", "1"}};
  {
    SCOPED_TRACE("serve");
    const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    Child c({"serve", "--no-scheduler", "--listen", addr}, env, base);
    ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();
    c.Signal(SIGHUP);
    EXPECT_EQ(c.Wait(20s), 0) << c.Out() << c.Err();
  }
  {
    SCOPED_TRACE("schedule:work");
    Child c({"schedule:work"}, env, base);
    ASSERT_TRUE(c.WaitForOutput("Scheduler started", 30s)) << c.Out() << c.Err();
    c.Signal(SIGHUP);
    EXPECT_EQ(c.Wait(20s), 0) << c.Out() << c.Err();
  }
}

// A base folder nothing may be written to (a read-only image), with the
// application key, the storage folder and the database elsewhere: the
// database commands work, and what is written lands in the storage folder.
TEST(Cli, ReadOnlyBaseFolderWithStorageElsewhere) {
  const std::string base = testing::TempDir();
  // In place of the folder the base would get: nothing can be made there,
  // also for root, whom folder permissions do not stop.
  std::ofstream(base + "/storage") << "not a folder\n";
  ::chmod(base.c_str(), 0555);
  const std::string volume = testing::TempDir();
  Env env{{"APP_BASE_PATH", base},
          {"APP_KEY", "base64:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
          {"STORAGE_PATH", volume + "/storage"},
          {"DB_CONNECTION", "sqlite"},
          {"DB_DATABASE", volume + "/app.sqlite"},
          {"BCRYPT_ROUNDS", "4"}};
  Outcome o = RunVek({"migrate"}, env, base);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  o = RunVek({"admin:create", "--email=ops@example.com", "--password=long-enough"}, env, base);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  std::string id = ReadFile(volume + "/storage/app/installation.id");
  EXPECT_EQ(base::TrimSpace(id).size(), 32u) << id;
  // The identity is read again, not made anew.
  ASSERT_EQ(RunVek({"migrate:status"}, env, base).code, 0);
  EXPECT_EQ(ReadFile(volume + "/storage/app/installation.id"), id);
  ::chmod(base.c_str(), 0755);
}

// Ctrl-C at the hidden password prompt ends the command and leaves the
// terminal echoing again. Run on a pseudo-terminal with no shell around it
// to put the mode back.
TEST(Cli, InterruptAtThePasswordPromptRestoresEcho) {
  const std::string base = testing::TempDir();
  Env env{{"DB_CONNECTION", "sqlite"}, {"DB_DATABASE", base + "/app.sqlite"}, {"APP_BASE_PATH", base}};
  ASSERT_EQ(RunVek({"migrate"}, env, base).code, 0);

  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sigdescr_np(sig));
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ASSERT_TRUE(mode.c_lflag & ECHO);

    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_s = {VEKPLANE_BIN, "admin:create", "--email=ops@example.com"};
    std::vector<std::string> env_s = {std::string("PATH=") + std::getenv("PATH")};
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master);
      if (slave > 2) ::close(slave);
      if (::chdir(base.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }

    // Reads what the terminal shows until `text` appears or 30 s pass.
    std::string shown;
    auto wait_for = [&](const std::string& text) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      }
      return shown.find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for("Password: ")) << shown;
    // The prompt hides what is typed; echo goes off right after the prompt.
    bool hidden = false;
    for (int i = 0; i < 300 && !hidden; ++i) {
      ASSERT_EQ(::tcgetattr(slave, &mode), 0);
      hidden = (mode.c_lflag & ECHO) == 0;
      if (!hidden) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(hidden);

    if (sig == SIGINT) {
      // Ctrl-C typed on the terminal: the line discipline sends SIGINT.
      ASSERT_EQ(::write(master, "\x03", 1), 1);
    } else {
      ::kill(pid, sig);
    }
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "admin:create did not end";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_TRUE(mode.c_lflag & ECHO) << "the terminal was left without echo";
    ::close(master);
    ::close(slave);
  }
}

// A client that keeps the cookies it is given, as a browser does.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  httpd::RawResponse Do(const std::string& method, const std::string& target, const std::string& headers = "",
                        const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + headers;
    std::string cookie;
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n" + body;
    Result<httpd::RawResponse> res = httpd::RoundTrip(port_, req);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    if (!res.ok()) return {};
    for (const std::string& sc : res->Header.Values("Set-Cookie")) {
      std::string pair = sc.substr(0, sc.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (sc.find("Max-Age=0") != std::string::npos || value.empty()) {
        cookies_.erase(name);
      } else {
        cookies_[name] = value;
      }
    }
    return *res;
  }
  httpd::RawResponse Get(const std::string& target) { return Do("GET", target); }

 private:
  int port_;
  std::map<std::string, std::string> cookies_;
};

// The path of a redirect's Location, absolute or not.
std::string LocationPath(const httpd::RawResponse& r) {
  std::string loc = r.Header.Get("Location");
  if (size_t scheme = loc.find("://"); scheme != std::string::npos) {
    size_t path = loc.find('/', scheme + 3);
    loc = path == std::string::npos ? "/" : loc.substr(path);
  }
  return loc;
}

// The README's Quick start on a fresh base folder, as `make serve` runs it:
// `vekplane serve` with SERVER_LISTEN and APP_BASE_PATH and nothing else set
// (no MediaMTX running). The first visit goes to the setup page; the setup
// form makes the administrator and signs in; the overview follows.
TEST(Cli, QuickStart) {
  const std::string base = testing::TempDir();
  const int port = FreePort();
  Child c({"serve"}, {{"SERVER_LISTEN", "127.0.0.1:" + std::to_string(port)}, {"APP_BASE_PATH", base}}, base);
  ASSERT_TRUE(c.WaitForOutput("listening on 127.0.0.1:" + std::to_string(port) + "\n", 60s)) << c.Out() << c.Err();

  Browser b(port);
  httpd::RawResponse home = b.Get("/");
  EXPECT_EQ(home.Status, 302);
  ASSERT_EQ(LocationPath(home), "/install") << home.Header.Get("Location");
  httpd::RawResponse form = b.Get("/install");
  ASSERT_EQ(form.Status, 200) << form.Body;
  const std::string mark = "name=\"_token\" value=\"";
  size_t at = form.Body.find(mark);
  ASSERT_NE(at, std::string::npos) << form.Body;
  at += mark.size();
  const std::string csrf = form.Body.substr(at, form.Body.find('"', at) - at);

  std::string body;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"_token", csrf},
           {"panel_name", "First hour"},
           {"name", "Operator"},
           {"email", "ops@example.com"},
           {"password", "a long password"},
           {"password_confirmation", "a long password"},
           {"profiles[]", "720p"}}) {
    body += (body.empty() ? "" : "&") + base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  httpd::RawResponse done = b.Do("POST", "/install",
                                 "Content-Type: application/x-www-form-urlencoded\r\nReferer: http://127.0.0.1:" +
                                     std::to_string(port) + "/install\r\n",
                                 body);
  EXPECT_EQ(done.Status, 302) << done.Body;
  const std::string next = LocationPath(done);
  EXPECT_TRUE(next == "/" || next.empty()) << done.Header.Get("Location");

  httpd::RawResponse overview = b.Get("/");
  EXPECT_EQ(overview.Status, 200) << overview.Header.Get("Location");
  EXPECT_NE(overview.Body.find("<h1 class=\"page-title\">Overview</h1>"), std::string::npos) << overview.Body;

  // A fresh client is sent to the sign-in page now, not to the setup.
  Browser other(port);
  EXPECT_EQ(LocationPath(other.Get("/")), "/login");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

}  // namespace
}  // namespace vekplane::e2e
