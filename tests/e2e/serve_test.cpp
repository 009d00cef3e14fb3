// `serve` as a whole: the executable on a free port with SQLite and the
// MediaMTX stand-in, its boot, its scheduler and its stop on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "httpc/client.h"
#include "httpd/raw_conn.h"
#include "httpd/server.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> ServeEnv(const std::string& dir, const std::string& mediamtx) {
  return {{"DB_CONNECTION", "sqlite"},   {"DB_DATABASE", dir + "/app.sqlite"},
          {"CACHE_STORE", "memory"},     {"BCRYPT_ROUNDS", "4"},
          {"MEDIAMTX_API_URL", mediamtx}, {"MEDIAMTX_PLAYBACK_URL", mediamtx},
          {"MEDIAMTX_TIMEOUT", "2"},     {"ADMIN_EMAIL", "root@example.com"},
          {"ADMIN_PASSWORD", "long-enough"}, {"STREAM_PUBLIC_URL", "https://tv.example"}};
}

const std::string kLine = "LineAbcdefgh0123456789";

dbx::Options SqliteAt(const std::string& dir) {
  dbx::Options o;
  o.Database = dir + "/app.sqlite";
  return o;
}

void Exec(const dbx::Options& where, const std::string& sql) {
  Result<std::unique_ptr<dbx::DB>> db = dbx::Open(where);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto r = (*db)->Exec((*db)->Pool(), sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().Message());
  (void)(*db)->Close();
}

// A private channel and a line with one session, behind the server's back.
void InsertChannelAndLine(const dbx::Options& where) {
  Exec(where,
       "INSERT INTO channels (name, slug, stream_key, source_type, created_at, updated_at) VALUES "
       "('News', 'news', 'key-news', 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  Exec(where, "INSERT INTO access_tokens (name, token, max_sessions, created_at, updated_at) VALUES "
              "('line', '" + kLine + "', 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
}

struct Answer {
  int status = 0;
  base::Header header;
  std::string body;
};

// One request on a new connection, as MediaMTX and players make them.
Answer Send(int port, const std::string& method, const std::string& target, const std::string& headers = "",
            const std::string& body = "") {
  Answer a;
  Result<httpd::RawConn> c = httpd::RawConn::Dial(port, 15s);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return a;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  EXPECT_OK(c->Send(req + "Connection: close\r\n\r\n" + body));
  Result<httpd::RawResponse> r = c->ReadResponse(method == "HEAD");
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return a;
  a.status = r->Status;
  a.header = r->Header;
  a.body = r->Body;
  return a;
}

std::string HookBody(const std::string& action, const std::string& ip, const std::string& protocol,
                     const std::string& query, bool null_id) {
  return "{\"user\":\"\",\"password\":\"\",\"token\":\"\",\"ip\":\"" + ip + "\",\"action\":\"" + action +
         "\",\"path\":\"" + (action == "api" ? "" : "live/news") + "\",\"protocol\":\"" + protocol +
         "\",\"id\":" + (null_id ? std::string("null") : std::string("\"7a4c0f62-31be-4d59-9f0e-2b8c1d6e5a90\"")) +
         ",\"query\":\"" + query + "\"}";
}

// What a viewer and MediaMTX ask of a running server once the channel and
// the line exist; none of it needs MediaMTX to be up.
void CheckViewerAndHooks(int port) {
  Answer list = Send(port, "GET", "/playlist/" + kLine + ".m3u");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "audio/x-mpegurl; charset=utf-8");
  EXPECT_EQ(list.body,
            "#EXTM3U url-tvg=\"https://tv.example/xmltv/" + kLine + ".xml\" x-tvg-url=\"https://tv.example/xmltv/" +
                kLine + ".xml\"\n#EXTINF:-1 tvg-id=\"news\" tvg-name=\"News\",News\nhttps://tv.example/live/" +
                kLine + "/news/index.m3u8\n");

  Answer master = Send(port, "GET", "/live/" + kLine + "/news/master.m3u8", "User-Agent: Player/1.0\r\n");
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.body,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=6000000,NAME=\"Source\"\n../news/main_stream.m3u8\n");

  struct Case {
    std::string name, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"right stream key", HookBody("publish", "10.1.2.3", "rtmp", "key=key-news", false), 204},
      {"wrong stream key", HookBody("publish", "10.1.2.3", "rtmp", "key=key-newx", false), 403},
      {"rtsp read by the line", HookBody("read", "10.1.2.3", "rtsp", "token=" + kLine, true), 204},
      {"api from outside loopback", HookBody("api", "10.1.2.3", "", "", true), 403},
      {"no action", "{\"ip\":\"10.1.2.3\",\"path\":\"live/news\",\"protocol\":\"rtsp\",\"id\":null}", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(port, "POST", "/api/internal/mediamtx/auth", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
}

// What a sanitizer build of the executable writes when it finds a fault,
// a leak among them, at the exit; none of it in a normal build.
void ExpectNoSanitizerReport(const std::string& err) {
  for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(Serve, BootsServesSchedulesAndStopsOnSigterm) {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  std::string dir = testing::TempDir();
  Child c({"serve", "--listen", "127.0.0.1:0"}, ServeEnv(dir, fake.URL()), dir);
  ASSERT_TRUE(c.started());
  const int port = c.WaitForListening(60s);
  ASSERT_NE(port, 0) << c.Out() << c.Err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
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
  InsertChannelAndLine(SqliteAt(dir));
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
  CheckViewerAndHooks(PortOf(addr));

  // Two SIGTERMs: the second does not cut the stop short; exit 0.
  c.Signal(SIGTERM);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  ExpectNoSanitizerReport(c.Err());
}

TEST(Serve, SigtermDuringAStalledSyncEndsAtOnce) {
  fakes::FakeMediaMtx fake;
  fake.Stall("/v3/config/paths/list", 60s);
  std::string dir = testing::TempDir();
  auto env = ServeEnv(dir, fake.URL());
  env["MEDIAMTX_TIMEOUT"] = "60";
  Child c({"serve", "--listen", "127.0.0.1:0"}, env, dir);
  ASSERT_NE(c.WaitForListening(60s), 0) << c.Err();
  for (int i = 0; i < 400 && fake.RequestsTo("/v3/config/paths/list").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(fake.RequestsTo("/v3/config/paths/list").empty());
  auto start = std::chrono::steady_clock::now();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ExpectNoSanitizerReport(c.Err());
}

// The stop with threads of every owner busy: a scheduled sync (or the
// boot's) and the media-server status refresh that a viewer's master
// playlist started, both waiting on a media server that does not answer
// within its 120 s limit, and an idle keep-alive connection. Once the server
// has drained, the waiting requests are cancelled, every thread is joined
// and everything built is freed: exit 0 well within the 10 s deadline, with
// nothing for a leak checker to report.
TEST(Serve, StopJoinsEveryThreadWithinTheDeadline) {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  std::string dir = testing::TempDir();
  auto env = ServeEnv(dir, fake.URL());
  env["MEDIAMTX_TIMEOUT"] = "120";
  Child c({"serve", "--listen", "127.0.0.1:0"}, env, dir);
  const int port = c.WaitForListening(60s);
  ASSERT_NE(port, 0) << c.Err();
  InsertChannelAndLine(SqliteAt(dir));
  fake.Stall("/v3/config/paths/list", 120s);
  fake.Stall("/v3/paths/list", 120s);
  // Asked once the stalls are in place: those later requests wait.
  auto asked_more = [&](const std::string& route, size_t before) {
    for (int i = 0; i < 1200 && fake.RequestsTo(route).size() <= before; ++i) std::this_thread::sleep_for(25ms);
    return fake.RequestsTo(route).size() > before;
  };
  ASSERT_TRUE(asked_more("/v3/config/paths/list", fake.RequestsTo("/v3/config/paths/list").size()))
      << "no sync is waiting on the media server";

  Result<httpd::RawConn> idle = httpd::RawConn::Dial(port, 60s);
  ASSERT_TRUE(idle.ok());
  ASSERT_OK(idle->Send("GET /up HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  Result<httpd::RawResponse> up = idle->ReadResponse();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->Status, 200);

  const size_t lists = fake.RequestsTo("/v3/paths/list").size();
  Result<httpd::RawConn> viewer = httpd::RawConn::Dial(port, 60s);
  ASSERT_TRUE(viewer.ok());
  ASSERT_OK(viewer->Send("GET /live/" + kLine + "/news/master.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "User-Agent: Player/1.0\r\n\r\n"));
  ASSERT_TRUE(asked_more("/v3/paths/list", lists)) << "no status refresh is waiting on the media server";
  // The playlist does not wait for the refresh beyond its short limit.
  Result<httpd::RawResponse> master = viewer->ReadResponse();
  ASSERT_TRUE(master.ok()) << master.error().Message();
  EXPECT_EQ(master->Status, 200);

  auto start = std::chrono::steady_clock::now();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(60s), 0) << c.Err();
  auto took = std::chrono::steady_clock::now() - start;
  std::printf("serve stopped %.1f s after SIGTERM\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 10s);
  EXPECT_EQ(c.Err().find("shutdown:"), std::string::npos) << c.Err();
  ExpectNoSanitizerReport(c.Err());
}

TEST(Serve, WithoutMediaMtxTheFailureIsPrintedAndTheEndpointsAnswer) {
  std::string dir = testing::TempDir();
  std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  Child c({"serve", "--listen", "127.0.0.1:0"}, ServeEnv(dir, closed), dir);
  const int port = c.WaitForListening(60s);
  ASSERT_NE(port, 0) << c.Err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(c.WaitForOutput("\nMediaMTX sync failed: ", 15s)) << c.Out();
  InsertChannelAndLine(SqliteAt(dir));
  EXPECT_TRUE(c.WaitForOutput("[stream:sync] MediaMTX sync failed: ", 20s)) << c.Out();
  CheckViewerAndHooks(PortOf(addr));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

TEST(Serve, TwoSigtermsWhileAMasterPlaylistWaitsOnMediaMtx) {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  std::string dir = testing::TempDir();
  auto env = ServeEnv(dir, fake.URL());
  env["MEDIAMTX_TIMEOUT"] = "10";
  Child c({"serve", "--listen", "127.0.0.1:0", "--no-scheduler"}, env, dir);
  const int port = c.WaitForListening(60s);
  ASSERT_NE(port, 0) << c.Err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  InsertChannelAndLine(SqliteAt(dir));
  fake.Stall("/v3/paths/list", 3s);
  Answer master;
  std::thread viewer([&] {
    master = Send(PortOf(addr), "GET", "/live/" + kLine + "/news/master.m3u8", "User-Agent: Player/1.0\r\n");
  });
  for (int i = 0; i < 200 && fake.RequestsTo("/v3/paths/list").empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(fake.RequestsTo("/v3/paths/list").empty());
  c.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  c.Signal(SIGTERM);
  viewer.join();
  EXPECT_EQ(master.status, 200);
  EXPECT_NE(master.body.find("../news/main_stream.m3u8\n"), std::string::npos) << master.body;
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

// Two instances on one PostgreSQL, each beside its own MediaMTX: one
// catalogue, one cache and so one set of viewer sessions.
TEST(Serve, TwoInstancesShareSessionsAndLines) {
  std::string url = testing::FreshPostgresURL();
  ASSERT_FALSE(url.empty());
  fakes::FakeMediaMtx fake1, fake2;
  fake1.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  fake2.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  std::string dir1 = testing::TempDir(), dir2 = testing::TempDir();
  auto env = [&](const std::string& mediamtx) {
    auto e = ServeEnv("", mediamtx);
    e.erase("DB_DATABASE");
    e["DB_CONNECTION"] = "pgsql";
    e["DB_URL"] = url;
    e["CACHE_STORE"] = "database";
    return e;
  };
  Child one({"serve", "--listen", "127.0.0.1:0"}, env(fake1.URL()), dir1);
  const int port1 = one.WaitForListening(60s);
  ASSERT_NE(port1, 0) << one.Err();
  // The second starts on the migrated schema.
  Child two({"serve", "--listen", "127.0.0.1:0"}, env(fake2.URL()), dir2);
  const int port2 = two.WaitForListening(60s);
  ASSERT_NE(port2, 0) << two.Err();
  const std::string addr1 = "127.0.0.1:" + std::to_string(port1), addr2 = "127.0.0.1:" + std::to_string(port2);
  dbx::Options pg;
  pg.Connection = "pgsql";
  pg.URL = url;
  InsertChannelAndLine(pg);

  // Each scheduler reconciles its own MediaMTX.
  EXPECT_TRUE(one.WaitForOutput("add        live/news\n", 20s)) << one.Out();
  EXPECT_TRUE(two.WaitForOutput("add        live/news\n", 20s)) << two.Out();

  auto ask = [&](const std::string& addr, const std::string& agent) {
    return Send(PortOf(addr), "GET", "/api/internal/stream/auth",
                "X-Original-URI: /live/" + kLine + "/news/index.m3u8\r\nX-Original-User-Agent: " + agent +
                    "\r\n");
  };
  // The line holds one session: admitted on the first instance, a second
  // player on the second takes the seat, as on one instance, and the first
  // player's next request is refused as over the limit.
  ASSERT_EQ(ask(addr1, "First/1.0").status, 204);
  EXPECT_EQ(ask(addr2, "Second/2.0").status, 204);
  Answer over = ask(addr1, "First/1.0");
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(over.header.Get("X-Stream-Status"), "429");
  EXPECT_EQ(over.body, "{\"message\":\"connection limit exceeded\"}");
  EXPECT_EQ(ask(addr2, "Second/2.0").status, 204);

  // The line switched off: the other instance refuses it within the token
  // cache time (STREAM_TOKEN_CACHE_TTL, 5 s).
  Exec(pg, "UPDATE access_tokens SET is_active = FALSE");
  auto off = std::chrono::steady_clock::now();
  int status = 0;
  while (std::chrono::steady_clock::now() - off < 8s) {
    status = ask(addr2, "Second/2.0").status;
    if (status != 204) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 403);
  EXPECT_LT(std::chrono::steady_clock::now() - off, 7s);
  EXPECT_EQ(ask(addr1, "First/1.0").status, 403);

  one.Signal(SIGTERM);
  two.Signal(SIGTERM);
  EXPECT_EQ(one.Wait(20s), 0) << one.Err();
  EXPECT_EQ(two.Wait(20s), 0) << two.Err();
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
  ExpectNoSanitizerReport(c.Err());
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

size_t RssOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// How much a burst of 20,000 long paths may grow the server. Under
// AddressSanitizer every allocation carries redzones and shadow memory, and
// the threads keep freed chunks cached, so the same work measures about
// 80-90 MB there against 6 MB in a normal build; both bounds stay well below
// the 160 MB the paths' texts alone would hold.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kBurstGrowthBound = 120u << 20;
#else
constexpr size_t kBurstGrowthBound = 40u << 20;
#endif

size_t FilesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(Serve, SlowAndLargeRequestsNeverHoldTheServer) {
  // More slow bodies than there are workers, on the sign-in form and on the
  // MediaMTX hook, by Content-Length and chunked: the server reads bodies
  // before a worker is taken, so "/up" and the hook answer beside them, and
  // a slow body that completes is served. Uploads where no route takes one,
  // and overlong request lines, are refused before anything is stored.
  fakes::FakeMediaMtx fake;
  std::string dir = testing::TempDir();
  std::string tmp = dir + "/tmp";
  std::filesystem::create_directories(tmp);
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto env = ServeEnv(dir, fake.URL());
  env["TMPDIR"] = tmp;
  // The burst below measures the process's growth; in a sanitizer build,
  // freed memory would otherwise wait in AddressSanitizer's quarantine
  // (256 MB) and count as held. A normal build ignores the variable.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=0";
  Child c({"serve", "--listen", addr, "--no-scheduler"}, env, dir);
  ASSERT_TRUE(c.WaitForOutput("listening on " + addr + "\n", 20s)) << c.Err();
  const int port = PortOf(addr);
  InsertChannelAndLine(SqliteAt(dir));

  constexpr int kSlow = 80;  // the server has 64 workers
  const std::string hook = HookBody("publish", "10.1.2.3", "rtmp", "key=key-news", false);
  std::vector<httpd::RawConn> slow;
  for (int i = 0; i < kSlow; ++i) {
    Result<httpd::RawConn> conn = httpd::RawConn::Dial(port, 60s);
    ASSERT_TRUE(conn.ok());
    std::string head;
    switch (i % 4) {
      case 0:
        head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 60000\r\n\r\nemail=a";
        break;
      case 1:
        head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Transfer-Encoding: chunked\r\n\r\n7\r\nemail=a\r\n";
        break;
      case 2:
        head = "POST /api/internal/mediamtx/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(hook.size()) + "\r\n\r\n" + hook.substr(0, 10);
        break;
      default:
        head = "POST /api/internal/mediamtx/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\na\r\n" + hook.substr(0, 10) + "\r\n";
    }
    ASSERT_OK(conn->Send(head));
    slow.push_back(std::move(*conn));
  }
  // Answered beside them (within the connections' generous time limit).
  Answer up = Send(port, "GET", "/up");
  EXPECT_EQ(up.status, 200);
  Answer hooked = Send(port, "POST", "/api/internal/mediamtx/auth", "Content-Type: application/json\r\n", hook);
  EXPECT_EQ(hooked.status, 204) << hooked.body;
  Answer decided = Send(port, "GET", "/api/internal/stream/auth",
                        "X-Original-URI: /live/" + kLine + "/news/index.m3u8\r\nX-Real-IP: 10.9.9.9\r\n");
  EXPECT_EQ(decided.status, 204) << decided.body;

  // Slow bodies that complete are served whole: the form is refused for
  // its missing CSRF token only once it has all arrived, the hook allowed.
  std::string rest = hook.substr(10);
  ASSERT_OK(slow[2].Send(rest.substr(0, rest.size() / 2)));
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(slow[2].Send(rest.substr(rest.size() / 2)));
  std::string hex = fmt::format("{:x}", rest.size());
  ASSERT_OK(slow[3].Send(hex + "\r\n" + rest + "\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(slow[3].Send("0\r\n\r\n"));
  ASSERT_OK(slow[0].Send(std::string(60000 - 7, 'a')));
  for (int i : {2, 3, 0}) {
    Result<httpd::RawResponse> r = slow[i].ReadResponse();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    EXPECT_EQ(r->Status, i == 0 ? 419 : 204) << i << ": " << r->Body;
  }

  // A file part on the sign-in form: 413 before anything is written, small
  // or large, declared or chunked.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n";
  for (const std::string& framing : {std::string("Content-Length: 300000000\r\n\r\n") + part,
                                     std::string("Content-Length: 1000\r\n\r\n") + part + std::string(1000 - part.size(), 'x'),
                                     std::string("Transfer-Encoding: chunked\r\n\r\n")}) {
    Result<httpd::RawResponse> r = httpd::RoundTrip(
        port, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" + framing);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, 413);
  }
  EXPECT_EQ(FilesIn(tmp), 0u);

  // Request lines: 8 KiB is the limit.
  Result<httpd::RawResponse> long_line =
      httpd::RoundTrip(port, "GET /up?" + std::string(9 << 10, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(long_line.ok()) << long_line.error().Message();
  EXPECT_EQ(long_line->Status, 414);

  // A burst of throttled requests with the longest paths a line allows,
  // each its own limiter key: the process grows by the keys' digests, not
  // their texts (the bounds themselves are asserted in-process).
  size_t rss_before = RssOf(c.pid());
  constexpr int kBurst = 20000;
  const std::string prefix = "GET /playlist/";
  const size_t token_len = httpd::kMaxRequestLine - prefix.size() - std::string(".m3u HTTP/1.1").size();
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      Result<httpd::RawConn> conn = httpd::RawConn::Dial(port, 60s);
      if (!conn.ok()) return;
      for (int i = t; i < kBurst; i += 4) {
        std::string token = std::to_string(i);
        token += std::string(token_len - token.size(), 'T');
        for (char& ch : token) ch = ch == '-' ? 'Z' : ch;
        if (conn->Send(prefix + token + ".m3u HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return;
        Result<httpd::RawResponse> r = conn->ReadResponse();
        if (!r.ok()) return;
        if (r->Status == 414) ++refused;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(refused.load(), 0);
  size_t rss_after = RssOf(c.pid());
  std::printf("serve RSS before the burst of %d 8 KiB paths: %.1f MB, after: %.1f MB\n", kBurst,
              rss_before / 1e6, rss_after / 1e6);
  // The texts alone would be 160 MB.
  EXPECT_LT(rss_after, rss_before + kBurstGrowthBound);
  EXPECT_EQ(Send(port, "GET", "/up").status, 200);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Err();
}

}  // namespace
}  // namespace vekplane::e2e
