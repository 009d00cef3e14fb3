// Operating a standalone server from the admin API, end to end: a restart
// with a changed port, a self-update to a released executable, and the
// media server installed from its release archive at start-up. Every
// download comes from a server of the test's own on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "testing/testing.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

// A status of 0 means no response was read at all, whether the dial, the send or the read failed.
// The restart test uses that to show a port is closed.
struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request per new connection with Connection: close. JSON Accept and Content-Type are
// always set, as is Content-Length, even for an empty body. Authorization is added only when a
// token is given.
Reply Call(int port, const std::string& method, const std::string& target, const std::string& token = "",
           const std::string& body = "") {
  Reply out;
  Result<httpd::RawConn> c = httpd::RawConn::Dial(port, 10s);
  if (!c.ok()) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Send's result tests true when sending failed, and the Reply then keeps status 0.
  if (c->Send(req + "Connection: close\r\n\r\n" + body)) return out;
  Result<httpd::RawResponse> r = c->ReadResponse(false);
  if (!r.ok()) return out;
  out.status = r->Status;
  out.body = r->Body;
  return out;
}

// Counts matches that do not overlap, because each search resumes after the whole match:
// Count("aaaa", "aa") is 2, not 3.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A migrated standalone database in `base` holding the settings and rows
// given as SQL statements.
void Prepare(const std::string& base, const std::map<std::string, std::string>& env,
             const std::vector<std::pair<std::string, dbx::Args>>& statements) {
  // Migrating first creates the tables that the statements below insert into.
  Outcome o = RunVek({"migrate"}, env, base);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  Result<std::unique_ptr<dbx::DB>> db = dbx::OpenSqlite(base + "/database/database.sqlite");
  ASSERT_TRUE(db.ok());
  for (const auto& [sql, args] : statements) {
    // Statements run in order. A failing ASSERT returns from Prepare only, not from the calling
    // test.
    auto r = (*db)->Exec((*db)->Pool(), sql, args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  (void)(*db)->Close();
}

// MediaMTX's API URL names a port nothing listens on, with a 2 s timeout, and both auto-installs
// are off so no download is tried. Four bcrypt rounds keep hashing cheap.
std::map<std::string, std::string> StandaloneEnv(const std::string& base) {
  return {{"APP_BASE_PATH", base},
          {"STANDALONE", "1"},
          {"MEDIAMTX_API_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
          {"MEDIAMTX_TIMEOUT", "2"},
          {"MEDIAMTX_AUTO_INSTALL", "0"},
          {"FFMPEG_AUTO_INSTALL", "0"},
          {"BCRYPT_ROUNDS", "4"}};
}

// An administrator with a personal access token, written straight into
// the database: the token's plain text.
constexpr const char* kSecret = "e2e-operator-secret-0123456789abcdefghij";
// Inserts user 1 and token row 1. The stored token is the SHA-256 hex of kSecret, never the plain
// text, and the "*" ability grants every ability.
std::vector<std::pair<std::string, dbx::Args>> Operator() {
  return {{"INSERT INTO users (id, name, email, password, created_at, updated_at) VALUES "
           "(1, 'Ops', 'ops@example.com', 'x', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
           {}},
          {"INSERT INTO personal_access_tokens (id, tokenable_type, tokenable_id, name, token, abilities, "
           "created_at, updated_at) VALUES (1, 'App\\Models\\User', 1, 'e2e', ?, '[\"*\"]', "
           "'2026-01-01 00:00:00', '2026-01-01 00:00:00')",
           {base::Sha256Hex(kSecret)}}};
}
// The bearer form is "<row id>|<plain text>", and 1 matches the token row's id from Operator.
const std::string kToken = std::string("1|") + kSecret;

// Waits until `port` answers /up.
bool Up(int port, std::chrono::seconds limit) {
  // A closed port gives status 0 and is simply retried every 100 ms until the limit.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Call(port, "GET", "/up").status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Operations, TwoRestartsRelaunchOnceOnTheSavedPort) {
  const std::string base = vekplane::testing::TempDir();
  std::map<std::string, std::string> env = StandaloneEnv(base);
  env["NO_MEDIAMTX"] = "1";
  const int first = FreePort();
  auto statements = Operator();
  // serve gets no --listen here, so the saved http_port decides the port, as the ":<first>" line
  // waiting below confirms.
  statements.push_back({"INSERT INTO settings (key, value) VALUES ('http_port', ?)", {std::to_string(first)}});
  Prepare(base, env, statements);
  Child c({"serve", "--no-scheduler"}, env, base);
  ASSERT_TRUE(c.WaitForOutput("listening on :" + std::to_string(first) + "\n", 30s)) << c.Out() << c.Err();
  ASSERT_TRUE(Up(first, 10s));
  const std::string token = kToken;

  const int second = FreePort();
  // Only the saved setting changes at this point; the server keeps listening on `first` until a
  // restart.
  Reply saved = Call(first, "PUT", "/api/admin/setting", token, "{\"http_port\":" + std::to_string(second) + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Both restarts are sent back to back on the old port before it closes, and each must be
  // answered 200.
  Reply a = Call(first, "POST", "/api/admin/server/restart", token);
  Reply b = Call(first, "POST", "/api/admin/server/restart", token);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;

  ASSERT_TRUE(c.WaitForOutput("listening on :" + std::to_string(second) + "\n", 30s)) << c.Out() << c.Err();
  EXPECT_TRUE(Up(second, 10s));
  std::this_thread::sleep_for(1500ms);  // a second relaunch would have shown by now
  // One relaunch message, and two listening lines, one for `first` and one for `second`.
  EXPECT_EQ(Count(c.Out(), "restarting with the saved server settings"), 1u) << c.Out();
  EXPECT_EQ(Count(c.Out(), "listening on"), 2u) << c.Out();
  // Status 0 means nothing answered on the old port.
  EXPECT_EQ(Call(first, "GET", "/up").status, 0) << "the old port is closed";
  // Signal 0 only checks that the pid still exists, so the relaunch kept the same process.
  EXPECT_EQ(::kill(c.pid(), 0), 0) << "relaunched in place";
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

TEST(Operations, AcceptedUpdateReplacesTheRunningExecutable) {
  const std::string base = vekplane::testing::TempDir();
  // The server runs from a copy, which the update replaces.
  const std::string exe = base + "/vekplane";
  // The update rewrites this copy, leaving the build output intact for the comparison with ".old"
  // below.
  std::filesystem::copy_file(VEKPLANE_BIN, exe);
  ::chmod(exe.c_str(), 0755);
  // The release: answers "help" with 0 for the check, and otherwise tells
  // which process runs it.
  const std::string release = "#!/bin/sh\n[ \"$1\" = help ] && exit 0\necho $$ > \"" + base +
                              "/released.pid\"\nexec sleep 30\n";
  // Atomic and mutex-guarded because the handler runs on the test server's side while the test
  // reads the values.
  std::atomic<int> downloads{0};
  std::string agent;
  std::mutex agent_mu;
  httpd::TestServer releases([&](httpd::ResponseWriter& w, httpd::Request& r) {
    ++downloads;
    {
      std::lock_guard lock(agent_mu);
      agent = r.Header.Get("User-Agent");
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    (void)w.Write(release);
  });

  std::map<std::string, std::string> env = StandaloneEnv(base);
  env["NO_MEDIAMTX"] = "1";
  auto statements = Operator();
  // Status 1 marks the row listed below. The checksum is taken over exactly the bytes the handler
  // serves, so the download verifies.
  statements.push_back(
      {"INSERT INTO server_updates (remote_id, version, download_url, checksum, status, created_at, updated_at) "
       "VALUES ('rel-9', '9.9.9', ?, ?, 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
       {releases.URL() + "/vekplane-9.9.9", "sha256:" + base::Sha256Hex(release)}});
  Prepare(base, env, statements);
  const int port = FreePort();
  // The trailing argument makes the child run the copy at `exe`.
  Child c({"serve", "--no-scheduler", "--listen", "127.0.0.1:" + std::to_string(port)}, env, base, exe);
  ASSERT_TRUE(c.WaitForOutput("listening on 127.0.0.1:" + std::to_string(port) + "\n", 30s)) << c.Out() << c.Err();
  const std::string token = kToken;

  Reply list = Call(port, "GET", "/api/admin/server_update?status=1", token);
  ASSERT_EQ(list.status, 200) << list.body;
  const size_t at = list.body.find("\"id\":");
  ASSERT_NE(at, std::string::npos) << list.body;
  // Takes the text between the first "\"id\":" and the next comma; a body starting
  // {"data":[{"id":7,... gives "7".
  const std::string id = list.body.substr(at + 5, list.body.find(',', at) - at - 5);

  Reply accepted = Call(port, "POST", "/api/admin/server_update/" + id + "/accept", token);
  ASSERT_EQ(accepted.status, 200) << accepted.body << c.Out();
  // After the accept the update reports status 4 and this exact message.
  EXPECT_EQ(accepted.body, "{\"message\":\"Update 9.9.9: Applied\",\"status\":4}");
  EXPECT_EQ(downloads.load(), 1);
  {
    std::lock_guard lock(agent_mu);
    EXPECT_EQ(agent, "vek-relay-updater");
  }
  // The executable now holds the release, the previous binary is kept beside it as ".old", and no
  // ".new" staging file remains.
  EXPECT_EQ(ReadFile(exe), release);
  EXPECT_EQ(ReadFile(exe + ".old"), ReadFile(VEKPLANE_BIN));
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));

  // Two seconds later the same process runs the new file.
  const std::string pid_file = base + "/released.pid";
  // Polls up to 100 times 100 ms, about 10 s, for the script to write its pid.
  for (int i = 0; i < 100 && ReadFile(pid_file).empty(); ++i) std::this_thread::sleep_for(100ms);
  // The script's $$ equals the child's pid, so the running process exec'd the new file in place
  // instead of spawning another.
  EXPECT_EQ(ReadFile(pid_file), std::to_string(c.pid()) + "\n") << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("restarting with the saved server settings"), std::string::npos) << c.Out();
  EXPECT_NE(c.Out().find("[update] "), std::string::npos) << c.Out();
  c.Signal(SIGTERM);
  // The code is not checked: sleep, exec'd by the script, ends on SIGTERM by signal, so Wait
  // reports -1.
  c.Wait(10s);
}

// A tar.gz holding <folder>/mediamtx (a script) beside a text file.
std::string MediaMtxArchive(const std::string& work, const std::string& script) {
  // The archive holds this folder at its top level, which the -C option below produces.
  const std::string dir = work + "/archive/mediamtx_v1.21.2_linux_amd64";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/LICENSE") << "licence\n";
  std::ofstream(dir + "/mediamtx") << script;
  ::chmod((dir + "/mediamtx").c_str(), 0755);
  const std::string out = work + "/mediamtx.tar.gz";
  const std::string cmd = "tar -czf '" + out + "' -C '" + work + "/archive' mediamtx_v1.21.2_linux_amd64";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // These bytes are served unchanged by the test's release server for every request that is not
  // refused.
  return ReadFile(out);
}

TEST(Operations, ServeInstallsTheMissingMediaServer) {
  const std::string work = vekplane::testing::TempDir();
  const std::string archive =
      MediaMtxArchive(work, "#!/bin/sh\necho \"installed one started with $1\"\nwhile :; do sleep 0.2; done\n");
  // Written by the test between cases and read on the release server's side, hence atomic.
  std::atomic<bool> missing{false};
  httpd::TestServer releases([&](httpd::ResponseWriter& w, httpd::Request&) {
    // A 404 with no body, which the install reports as "HTTP 404".
    if (missing) {
      w.WriteHeader(404);
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(archive);
  });
  // The handler ignores the path; the URL only has to appear in the download line.
  const std::string url = releases.URL() + "/mediamtx_v1.21.2_linux_amd64.tar.gz";

  {
    SCOPED_TRACE("installed, then supervised");
    const std::string base = vekplane::testing::TempDir();
    std::map<std::string, std::string> env = StandaloneEnv(base);
    // Dropping the key leaves the server's own default in force, and this case expects that
    // default to download.
    env.erase("MEDIAMTX_AUTO_INSTALL");
    env["MEDIAMTX_DOWNLOAD_URL"] = url;
    const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    Child c({"serve", "--listen", addr, "--skip-boot", "--no-scheduler"}, env, base);
    // The script echoes its first argument, so this line shows the installed binary running under
    // the "[mediamtx]" prefix with base/mediamtx.yml.
    ASSERT_TRUE(c.WaitForOutput("[mediamtx] installed one started with " + base + "/mediamtx.yml\n", 30s))
        << c.Out() << c.Err();
    EXPECT_NE(c.Out().find("Downloading MediaMTX v1.21.2 from " + url + "\n"), std::string::npos) << c.Out();
    EXPECT_NE(c.Out().find("MediaMTX installed at " + base + "/bin/mediamtx\n"), std::string::npos) << c.Out();
    EXPECT_EQ(c.Out().find("mediamtx binary not found"), std::string::npos);
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  }
  {
    SCOPED_TRACE("a failed download: said on standard error, the server runs without it");
    // Set before the child starts, so every download in this case gets the 404.
    missing = true;
    const std::string base = vekplane::testing::TempDir();
    std::map<std::string, std::string> env = StandaloneEnv(base);
    env.erase("MEDIAMTX_AUTO_INSTALL");
    env["MEDIAMTX_DOWNLOAD_URL"] = url;
    const int port = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    Child c({"serve", "--listen", addr, "--skip-boot", "--no-scheduler"}, env, base);
    ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();
    EXPECT_NE(c.Err().find("mediamtx:install: download failed: HTTP 404\n"), std::string::npos) << c.Err();
    EXPECT_NE(c.Out().find("mediamtx binary not found"), std::string::npos) << c.Out();
    EXPECT_FALSE(std::filesystem::exists(base + "/bin/mediamtx"));
    // A 200 from /healthz shows the server kept running after the failed install.
    EXPECT_EQ(Call(port, "GET", "/healthz").status, 200);
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  }
  {
    SCOPED_TRACE("MEDIAMTX_AUTO_INSTALL=0: nothing is fetched");
    // The server is reset to answer, so the missing "Downloading" line is due to
    // MEDIAMTX_AUTO_INSTALL=0 and not to a 404.
    missing = false;
    const std::string base = vekplane::testing::TempDir();
    std::map<std::string, std::string> env = StandaloneEnv(base);
    env["MEDIAMTX_DOWNLOAD_URL"] = url;
    const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    Child c({"serve", "--listen", addr, "--skip-boot", "--no-scheduler"}, env, base);
    ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 30s)) << c.Out() << c.Err();
    EXPECT_EQ(c.Out().find("Downloading MediaMTX"), std::string::npos) << c.Out();
    EXPECT_NE(c.Out().find("mediamtx binary not found"), std::string::npos) << c.Out();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  }
}

}  // namespace
}  // namespace vekplane::e2e
