// `serve --standalone` as a whole: the executable in a temporary base
// directory, with the MediaMTX stand-in (or a shell script) as base/bin/mediamtx.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "httpd/raw_conn.h"
#include "testing/pebble.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

// A listener on every interface, as another program holding the port would
// have it; port 0 picks a free one.
class HeldPort {
 public:
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

unsigned Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int Status(int port, const std::string& target, std::string* body = nullptr) {
  Result<httpd::RawConn> c = httpd::RawConn::Dial(port, 10s);
  if (!c.ok()) return 0;
  if (c->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return 0;
  Result<httpd::RawResponse> r = c->ReadResponse(false);
  if (!r.ok()) return 0;
  if (body != nullptr) *body = r->Body;
  return r->Status;
}

// The environment of a standalone server in `base`; everything else comes
// from the standalone defaults. The media server's API is pointed at a
// port of the test's own; nothing is downloaded from outside.
std::map<std::string, std::string> Env(const std::string& base, int api_port) {
  return {{"APP_BASE_PATH", base},
          {"MEDIAMTX_API_URL", "http://127.0.0.1:" + std::to_string(api_port)},
          {"MEDIAMTX_TIMEOUT", "2"},
          {"MEDIAMTX_AUTO_INSTALL", "0"},
          {"FFMPEG_AUTO_INSTALL", "0"}};
}

// An operator's mediamtx.yml: the stand-in's listeners on free ports (kept
// across starts), an old hook port that the server must bring up to date.
void PlantConfig(const std::string& base, int api, int hls, int playback) {
  std::ofstream(base + "/mediamtx.yml")
      << "logLevel: info\n"
         "authMethod: http\n"
         "authHTTPAddress: http://127.0.0.1:8000/api/internal/mediamtx/auth\n"
         "apiAddress: 127.0.0.1:"
      << api << "\nplaybackAddress: 127.0.0.1:" << playback << "\nhlsAddress: 127.0.0.1:" << hls
      << "\nhlsCDNSecret: \"old\"\n";
}

// base/bin/mediamtx: the stand-in itself, or a script.
void InstallStandIn(const std::string& base, const std::string& script = "") {
  ::mkdir((base + "/bin").c_str(), 0755);
  const std::string path = base + "/bin/mediamtx";
  if (script.empty()) {
    // Records its pid for the test, then becomes the stand-in.
    std::ofstream(path) << "#!/bin/sh\necho $$ > \"" << base << "/child.pid\"\nexec " << FAKE_MEDIAMTX_BIN
                        << " \"$@\"\n";
  } else {
    std::ofstream(path) << script;
  }
  ::chmod(path.c_str(), 0755);
}

// Whether the process runs: it exists and has not ended (an ended one may
// stay a zombie for a while when its parent is gone).
bool Running(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool Alive(const std::string& pid_file) {
  std::string pid = ReadFile(pid_file);
  if (pid.empty()) return false;
  return Running(std::stoi(pid));
}

// The running processes whose command line names this base folder's
// mediamtx.yml: the media servers started for it.
int MediaServers(const std::string& base) {
  const std::string yml = base + "/mediamtx.yml";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" " + yml) != std::string::npos && Running(std::stoi(name))) ++n;
  }
  return n;
}

TEST(Standalone, NoMediaMtxWritesTheFileAndServesTheGateway) {
  const std::string base = vekplane::testing::TempDir();
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child c({"serve", "--standalone", "--no-mediamtx", "--listen", addr}, Env(base, FreePort()), base);
  ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();

  std::string body;
  EXPECT_EQ(Status(port, "/healthz", &body), 200);
  EXPECT_EQ(body, "ok\n");
  EXPECT_EQ(Status(port, "/up"), 200);

  const std::string yml = ReadFile(base + "/mediamtx.yml");
  EXPECT_NE(yml.find("\nauthHTTPAddress: http://127.0.0.1:" + std::to_string(port) +
                     "/api/internal/mediamtx/auth\n"),
            std::string::npos)
      << yml;
  const std::string secret(ReadFile(base + "/storage/app/gateway.secret"));
  ASSERT_EQ(secret.size(), 44u);
  EXPECT_NE(yml.find("\nhlsCDNSecret: \"" + secret.substr(0, 43) + "\"\n"), std::string::npos);
  EXPECT_NE(yml.find("\n  recordPath: " + base + "/recordings/%path/"), std::string::npos);
  EXPECT_EQ(Mode(base + "/mediamtx.yml"), 0600u);
  EXPECT_EQ(Mode(base + "/storage/app/app.key"), 0600u);
  EXPECT_TRUE(Exists(base + "/database/database.sqlite"));
  EXPECT_TRUE(Exists(base + "/recordings"));
  EXPECT_EQ(c.Out().find("mediamtx binary not found"), std::string::npos);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

TEST(Standalone, WithoutAMediaServerBinaryItSaysWhereItLooked) {
  const std::string base = vekplane::testing::TempDir();
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Child c({"serve", "--standalone", "--listen", addr, "--skip-boot", "--no-scheduler"},
          Env(base, FreePort()), base);
  ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("mediamtx binary not found (next to vekplane, in ./bin or on PATH): run `vekplane "
                         "mediamtx:install` or start it yourself with " +
                         base + "/mediamtx.yml\n"),
            std::string::npos)
      << c.Out();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

TEST(Standalone, UnwritableStorageEndsServe) {
  const std::string base = vekplane::testing::TempDir();
  std::ofstream(base + "/storage") << "a file where the folder belongs\n";
  Outcome o = RunVek({"serve", "--standalone", "--no-mediamtx", "--listen", "127.0.0.1:" + std::to_string(FreePort())},
                     Env(base, FreePort()), base);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("app.key"), std::string::npos) << o.err;
  EXPECT_FALSE(Exists(base + "/database/database.sqlite")) << "booted anyway";
  EXPECT_EQ(o.out.find("listening"), std::string::npos);
}

TEST(Standalone, SupervisesTheMediaServer) {
  const std::string base = vekplane::testing::TempDir();
  const int api = FreePort(), hls = FreePort(), playback = FreePort(), port = FreePort();
  PlantConfig(base, api, hls, playback);
  InstallStandIn(base);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child c({"serve", "--standalone", "--listen", addr}, Env(base, api), base);
  ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();

  const std::string hook = "http://127.0.0.1:" + std::to_string(port) + "/api/internal/mediamtx/auth";
  ASSERT_TRUE(c.WaitForOutput("[mediamtx] auth hook " + hook + " answered 204", 30s)) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("[mediamtx] fake-mediamtx listening on 127.0.0.1:" + std::to_string(api)),
            std::string::npos)
      << c.Out();
  // The operator's listeners survived; the hook and the secret were brought up to date.
  const std::string yml = ReadFile(base + "/mediamtx.yml");
  EXPECT_NE(yml.find("apiAddress: 127.0.0.1:" + std::to_string(api) + "\n"), std::string::npos);
  EXPECT_NE(yml.find("authHTTPAddress: " + hook + "\n"), std::string::npos);
  EXPECT_EQ(yml.find("hlsCDNSecret: \"old\""), std::string::npos);
  ASSERT_TRUE(Alive(base + "/child.pid"));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  EXPECT_NE(c.Out().find("[mediamtx] stopping on SIGINT\n"), std::string::npos) << c.Out();
  EXPECT_EQ(c.Out().find("exited"), std::string::npos) << c.Out();
  EXPECT_FALSE(Alive(base + "/child.pid"));
}

TEST(Standalone, TheMediaServerStopsBeforeTheHTTPServer) {
  const std::string base = vekplane::testing::TempDir();
  // On SIGINT it reports and takes a second before ending; the server must
  // still answer meanwhile.
  InstallStandIn(base,
                 "#!/bin/sh\n"
                 "trap 'echo interrupted; sleep 1; echo done; exit 0' INT\n"
                 "echo \"started with $1\"\n"
                 "while :; do sleep 0.1; done\n");
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child c({"serve", "--standalone", "--listen", addr, "--skip-boot", "--no-scheduler"}, Env(base, FreePort()),
          base);
  ASSERT_TRUE(c.WaitForOutput("[mediamtx] started with " + base + "/mediamtx.yml\n", 30s)) << c.Out() << c.Err();
  c.Signal(SIGTERM);
  ASSERT_TRUE(c.WaitForOutput("[mediamtx] interrupted\n", 10s)) << c.Out();
  EXPECT_EQ(Status(port, "/healthz"), 200);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  EXPECT_NE(c.Out().find("[mediamtx] done\n"), std::string::npos) << c.Out();
}

// The standalone environment is applied before every command; a port saved
// in the panel is the next start's default.
TEST(Standalone, EveryCommandSeesTheStandaloneEnvironment) {
  const std::string base = vekplane::testing::TempDir();
  std::map<std::string, std::string> env = {
      {"APP_BASE_PATH", base}, {"STANDALONE", "1"}, {"MEDIAMTX_AUTO_INSTALL", "0"}, {"FFMPEG_AUTO_INSTALL", "0"}};
  Outcome o = RunVek({"migrate"}, env, base);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_TRUE(Exists(base + "/database/database.sqlite"));

  const int port = FreePort();
  {
    Result<std::unique_ptr<dbx::DB>> db = dbx::OpenSqlite(base + "/database/database.sqlite");
    ASSERT_TRUE(db.ok());
    auto r = (*db)->Exec((*db)->Pool(), "INSERT INTO settings (key, value) VALUES ('http_port', ?)",
                         {std::to_string(port)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    (void)(*db)->Close();
  }
  env["NO_MEDIAMTX"] = "1";
  env["MEDIAMTX_API_URL"] = "http://127.0.0.1:" + std::to_string(FreePort());
  Child c({"serve", "--no-scheduler"}, env, base);
  ASSERT_TRUE(c.WaitForOutput("listening on :" + std::to_string(port) + "\n", 30s)) << c.Out() << c.Err();
  EXPECT_EQ(Status(port, "/healthz"), 200);
  EXPECT_NE(ReadFile(base + "/mediamtx.yml")
                .find("authHTTPAddress: http://127.0.0.1:" + std::to_string(port) + "/api/internal/mediamtx/auth\n"),
            std::string::npos);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

// A listen address without a host and port ("24013") ends the start before
// mediamtx.yml is written; a hook line that names no port (as such a start
// used to leave) is repaired by the next good start.
TEST(Standalone, AListenAddressWithoutPortLeavesTheHookAlone) {
  const std::string base = vekplane::testing::TempDir();
  const int port = FreePort();
  Outcome bad = RunVek({"serve", "--standalone", "--no-mediamtx", "-listen", std::to_string(port)},
                       Env(base, FreePort()), base);
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.err.find("server error: listen tcp " + std::to_string(port) + ": missing port in address\n"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(Exists(base + "/mediamtx.yml"));

  std::ofstream(base + "/mediamtx.yml") << "logLevel: info\n"
                                           "authHTTPAddress: http://127.0.0.1:/api/internal/mediamtx/auth\n";
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child c({"serve", "--standalone", "--no-mediamtx", "--skip-boot", "--no-scheduler", "-listen", addr},
          Env(base, FreePort()), base);
  ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();
  EXPECT_EQ(ReadFile(base + "/mediamtx.yml"),
            "logLevel: info\nauthHTTPAddress: http://" + addr + "/api/internal/mediamtx/auth\n");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

// A server killed outright (kill -9, the OOM killer) does not leave its media
// server behind holding the ports: the child ends with it; and one that
// ignores the signal it is sent then (as one started by an older version
// never got it) is stopped by the next start, which serves with one child.
TEST(Standalone, AKilledServerLeavesNoMediaServerBehind) {
  for (bool ignores : {false, true}) {
    // (The one that ignores SIGTERM ignores SIGPIPE too, so that writing to
    // the killed server's pipe does not end it either.)
    SCOPED_TRACE(ignores ? "the child ignores SIGTERM" : "the stand-in as it is");
    const std::string base = vekplane::testing::TempDir();
    const int api = FreePort(), hls = FreePort(), playback = FreePort();
    PlantConfig(base, api, hls, playback);
    if (ignores) {
      InstallStandIn(base, "#!/bin/sh\necho $$ > \"" + base + "/child.pid\"\ntrap '' TERM PIPE\nexec " +
                               FAKE_MEDIAMTX_BIN + " \"$@\"\n");
    } else {
      InstallStandIn(base);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    const std::string answered = "[mediamtx] auth hook http://" + addr + "/api/internal/mediamtx/auth answered 204";
    int first_child = 0;
    {
      Child c({"serve", "--standalone", "--listen", addr, "--no-scheduler"}, Env(base, api), base);
      ASSERT_TRUE(c.WaitForOutput(answered, 30s)) << c.Out() << c.Err();
      first_child = std::stoi(ReadFile(base + "/child.pid"));
      c.Signal(SIGKILL);
      EXPECT_EQ(c.Wait(20s), -1);
    }
    if (!ignores) {
      bool ended = false;
      for (int i = 0; i < 1000 && !ended; ++i) {
        ended = !Running(first_child);
        if (!ended) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(ended) << "the media server outlived the killed server";
    } else {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(Running(first_child)) << "the stand-in did not survive its server";
    }

    Child c({"serve", "--standalone", "--listen", addr, "--no-scheduler"}, Env(base, api), base);
    ASSERT_TRUE(c.WaitForOutput(answered, 30s)) << c.Out() << c.Err();
    EXPECT_FALSE(Running(first_child));
    const int second_child = std::stoi(ReadFile(base + "/child.pid"));
    EXPECT_NE(second_child, first_child);
    EXPECT_TRUE(Running(second_child));
    EXPECT_EQ(MediaServers(base), 1);
    EXPECT_EQ(c.Out().find("exited ("), std::string::npos) << c.Out();
    if (ignores) {
      EXPECT_NE(c.Out().find("[mediamtx] stopping pid " + std::to_string(first_child) +
                             ", left running by an earlier start\n"),
                std::string::npos)
          << c.Out();
    }
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(20s), 0) << c.Err();
    EXPECT_EQ(MediaServers(base), 0);
  }
}

// Both cases hold port 1996, so they run one after the other.
TEST(Standalone, PortFallbackTo1996) {
  {
    HeldPort probe(1996);
    ASSERT_TRUE(probe.ok()) << "port 1996 is taken on this machine";
  }
  {
    SCOPED_TRACE("the requested port is held: 1996 instead");
    const std::string base = vekplane::testing::TempDir();
    const int api = FreePort(), hls = FreePort(), playback = FreePort();
    PlantConfig(base, api, hls, playback);
    InstallStandIn(base);
    HeldPort held;
    const std::string requested = std::to_string(held.port());
    Child c({"serve", "--standalone", "--listen", "127.0.0.1:" + requested}, Env(base, api), base);
    ASSERT_TRUE(c.WaitForOutput("listening on 127.0.0.1:1996\n", 30s)) << c.Out() << c.Err();
    EXPECT_NE(c.Err().find("port " + requested +
                           " is used by another program: listening on 1996 instead (fix it under Settings → "
                           "Server address)\n"),
              std::string::npos)
        << c.Err();
    EXPECT_TRUE(c.WaitForOutput(
        "[mediamtx] auth hook http://127.0.0.1:1996/api/internal/mediamtx/auth answered 204", 30s))
        << c.Out();
    EXPECT_EQ(Status(1996, "/healthz"), 200);
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  }
  {
    SCOPED_TRACE("1996 itself is held: no fallback");
    const std::string base = vekplane::testing::TempDir();
    PlantConfig(base, FreePort(), FreePort(), FreePort());
    InstallStandIn(base);
    HeldPort held(1996);
    ASSERT_TRUE(held.ok());
    Outcome o = RunVek({"serve", "--standalone", "--listen", "127.0.0.1:1996"}, Env(base, FreePort()), base);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("server error: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("is used by another program"), std::string::npos) << o.err;
    // Give a stand-in that was started a moment to be seen.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Alive(base + "/child.pid")) << o.out;
  }
}

}  // namespace
}  // namespace vekplane::e2e

namespace vekplane::e2e {
namespace {

// The whole way: serve with HTTPS on the real ports 80 and 443 gets its
// certificate from pebble at the first handshake.
TEST(Standalone, HTTPSOnPorts80And443) {
  namespace pebble = vekplane::testing::pebble;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind ports 80 and 443";
  if (!pebble::Installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps installs it)";
  {
    HeldPort p80(80), p443(443);
    if (!p80.ok() || !p443.ok()) GTEST_SKIP() << "ports 80 and 443 are not both free on this machine";
  }
  const std::string domain = "panel.vekplane.test";
  const std::string base = vekplane::testing::TempDir();
  pebble::Pebble ca;
  ASSERT_TRUE(ca.Start(base, 80)) << "pebble did not start";
  PlantConfig(base, FreePort(), FreePort(), FreePort());
  std::map<std::string, std::string> env = Env(base, FreePort());
  env["HTTPS_ENABLED"] = "1";
  env["STREAM_PUBLIC_URL"] = "https://" + domain;
  env["ACME_DIRECTORY_URL"] = ca.DirectoryURL();
  env["ACME_CA_FILE"] = ca.ca_file;
  const int port = FreePort();
  Child c({"serve", "--standalone", "--no-mediamtx", "--no-scheduler", "--listen", "127.0.0.1:" + std::to_string(port)},
          env, base);
  ASSERT_TRUE(c.WaitForOutput("serving https://" + domain + " (certificate from Let's Encrypt)\n", 30s))
      << c.Out() << c.Err();
  ASSERT_TRUE(c.WaitForOutput("listening on 127.0.0.1:" + std::to_string(port) + "\n", 30s)) << c.Out();

  pebble::Handshake h = pebble::Connect(443, domain, "");
  ASSERT_TRUE(h.ok) << c.Err() << ca.Log();
  EXPECT_NE(h.body.find("HTTP/1.1 "), std::string::npos) << h.body;

  Result<httpd::RawConn> plain = httpd::RawConn::Dial(80, 10s);
  ASSERT_TRUE(plain.ok());
  ASSERT_OK(plain->Send("GET /healthz?x=1 HTTP/1.1\r\nHost: " + domain + "\r\nConnection: close\r\n\r\n"));
  Result<httpd::RawResponse> r = plain->ReadResponse(false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Header.Get("Location"), "https://" + domain + "/healthz?x=1");

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  // The servers are gone with the process.
  HeldPort p80(80), p443(443);
  EXPECT_TRUE(p80.ok() && p443.ok());
}

}  // namespace
}  // namespace vekplane::e2e
