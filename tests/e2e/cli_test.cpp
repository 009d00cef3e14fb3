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

  o = RunVek({"serve", "-h"}, env, dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("Usage of serve:\n", 0), 0u) << o.err;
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
    ASSERT_FALSE(srv_->Listen("127.0.0.1:0"));
    base_ = "http://127.0.0.1:" + std::to_string(srv_->Port());
  }
  void TearDown() override { srv_->Shutdown(std::chrono::seconds(2)); }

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
  o = RunVek({"admin:create", "-email", "Root@Example.com", "--password=long-enough"}, env, dir);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "Admin Root@Example.com is ready.\n");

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
  ASSERT_FALSE(host.Listen("127.0.0.1:0"));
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
  host.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vekplane::e2e
