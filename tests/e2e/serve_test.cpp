// `serve` as a whole: the executable on a free port with SQLite and the
// MediaMTX stand-in, its boot, its scheduler and its stop on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "httpc/client.h"
#include "testing/testing.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::map<std::string, std::string> ServeEnv(const std::string& dir, const std::string& mediamtx) {
  return {{"DB_CONNECTION", "sqlite"},   {"DB_DATABASE", dir + "/app.sqlite"},
          {"CACHE_STORE", "memory"},     {"BCRYPT_ROUNDS", "4"},
          {"MEDIAMTX_API_URL", mediamtx}, {"MEDIAMTX_PLAYBACK_URL", mediamtx},
          {"MEDIAMTX_TIMEOUT", "2"},     {"ADMIN_EMAIL", "root@example.com"},
          {"ADMIN_PASSWORD", "long-enough"}};
}

TEST(Serve, BootsServesSchedulesAndStopsOnSigterm) {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  std::string dir = testing::TempDir();
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Child c({"serve", "--listen", addr}, ServeEnv(dir, fake.URL()), dir);
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 20s)) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("Admin root@example.com is ready.\n"), std::string::npos) << c.Out();

  httpc::Client http = httpc::Client().WithTimeout(5s);
  httpc::Request up;
  up.url = "http://" + addr + "/up";
  Result<httpc::Response> r = http.Do(up);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);

  // The delayed first sync of boot, unprefixed.
  EXPECT_TRUE(c.WaitForOutput("\nSynced 0 path(s).\n", 10s)) << c.Out();

  // A channel added behind the server's back: the scheduler adds its path,
  // and the next tick finds it unchanged (nothing printed for it).
  Result<std::unique_ptr<dbx::DB>> db = dbx::OpenSqlite(dir + "/app.sqlite");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  ASSERT_TRUE((*db)->Exec((*db)->Pool(),
                          "INSERT INTO channels (name, slug, stream_key, source_type, created_at, "
                          "updated_at) VALUES ('News', 'news', 'key-news', 1, "
                          "'2026-01-01 00:00:00', '2026-01-01 00:00:00')")
                  .ok());
  (void)(*db)->Close();
  ASSERT_TRUE(c.WaitForOutput("[stream:sync] add        live/news\n", 20s)) << c.Out();
  std::string after_add = c.Out();
  size_t syncs = 0;
  for (size_t at = 0; (at = after_add.find("[stream:sync] Synced", at)) != std::string::npos; ++at) {
    ++syncs;
  }
  // Wait for one more scheduled sync.
  for (int i = 0; i < 200; ++i) {
    std::string now = c.Out();
    size_t n = 0;
    for (size_t at = 0; (at = now.find("[stream:sync] Synced 1 path(s).", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    if (n >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(c.Out().find("replace"), std::string::npos) << c.Out();
  EXPECT_NE(c.Out().find("[stream:sample] "), std::string::npos);

  // Two SIGTERMs: the second does not cut the stop short; exit 0.
  c.Signal(SIGTERM);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

TEST(Serve, SigtermDuringAStalledSyncEndsAtOnce) {
  fakes::FakeMediaMtx fake;
  fake.Stall("/v3/config/paths/list", 60s);
  std::string dir = testing::TempDir();
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto env = ServeEnv(dir, fake.URL());
  env["MEDIAMTX_TIMEOUT"] = "60";
  Child c({"serve", "--listen", addr}, env, dir);
  ASSERT_TRUE(c.WaitForOutput("listening on", 20s)) << c.Err();
  for (int i = 0; i < 400 && fake.RequestsTo("/v3/config/paths/list").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(fake.RequestsTo("/v3/config/paths/list").empty());
  auto start = std::chrono::steady_clock::now();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ScheduleWork, StartsAndStopsOnSigint) {
  fakes::FakeMediaMtx fake;
  std::string dir = testing::TempDir();
  Child c({"schedule:work"}, ServeEnv(dir, fake.URL()), dir);
  ASSERT_TRUE(c.WaitForOutput(
      "Scheduler started: stream:sync and stream:sample every 15 s, epg:import hourly, "
      "stats:prune daily\n",
      20s))
      << c.Err();
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

TEST(Serve, TakenPortIsAServerError) {
  fakes::FakeMediaMtx fake;
  std::string dir = testing::TempDir();
  std::string addr = "127.0.0.1:" + std::to_string(fake.Port());  // already listened on
  Child c({"serve", "--listen=" + addr, "--no-scheduler", "--skip-boot"}, ServeEnv(dir, fake.URL()),
          dir);
  EXPECT_EQ(c.Wait(20s), 1);
  EXPECT_EQ(c.Err().rfind("server error: ", 0), 0u) << c.Err();
}

}  // namespace
}  // namespace vekplane::e2e
