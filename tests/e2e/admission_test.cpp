// Session limits across processes: two `serve` processes share one
// database (one PostgreSQL, or one SQLite file) with the database cache
// store. For each of 50 lines of one session, two first requests, one to
// each process with another player, are released at one moment: the line
// must never end up with two active sessions, and of the two players only
// one goes on being admitted.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "httpd/raw_conn.h"
#include "testing/testing.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kLines = 50;

// The status of one stream-auth request on a new connection, as the front
// proxy asks it; 0 when it got no answer.
int Ask(int port, const std::string& line, const std::string& agent) {
  Result<httpd::RawConn> c = httpd::RawConn::Dial(port, 15s);
  if (!c.ok()) return 0;
  std::string req = "GET /api/internal/stream/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Original-URI: /live/" + line +
                    "/news/index.m3u8\r\nX-Original-User-Agent: " + agent + "\r\nConnection: close\r\n\r\n";
  if (c->Send(req)) return 0;
  Result<httpd::RawResponse> r = c->ReadResponse(false);
  return r.ok() ? r->Status : 0;
}

// Lets a group of threads go at one moment.
class Gate {
 public:
  explicit Gate(int n) : waiting_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

class AdmissionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AdmissionTest, TwoProcessesNeverAdmitTwoSessionsOfAOneSessionLine) {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  const std::string shared = testing::TempDir();
  dbx::Options where;
  std::map<std::string, std::string> env = {
      {"CACHE_STORE", "database"},       {"BCRYPT_ROUNDS", "4"},
      {"MEDIAMTX_API_URL", fake.URL()},  {"MEDIAMTX_PLAYBACK_URL", fake.URL()},
      {"MEDIAMTX_TIMEOUT", "2"},         {"ADMIN_EMAIL", "root@example.com"},
      {"ADMIN_PASSWORD", "long-enough"}, {"STREAM_PUBLIC_URL", "https://tv.example"},
      // Sessions stay active for the whole test, however slow the machine.
      {"STREAM_VIEWER_TTL", "600"}};
  if (GetParam() == dbx::kPgsql) {
    std::string url = testing::FreshPostgresURL();
    ASSERT_FALSE(url.empty());
    env["DB_CONNECTION"] = "pgsql";
    env["DB_URL"] = url;
    where.Connection = "pgsql";
    where.URL = url;
  } else {
    env["DB_CONNECTION"] = "sqlite";
    env["DB_DATABASE"] = shared + "/app.sqlite";
    where.Database = shared + "/app.sqlite";
  }
  const std::string dir1 = testing::TempDir(), dir2 = testing::TempDir();
  Child one({"serve", "--listen", "127.0.0.1:0", "--no-scheduler"}, env, dir1);
  const int port1 = one.WaitForListening(60s);
  ASSERT_NE(port1, 0) << one.Err();
  // The second starts on the migrated schema.
  Child two({"serve", "--listen", "127.0.0.1:0", "--no-scheduler"}, env, dir2);
  const int port2 = two.WaitForListening(60s);
  ASSERT_NE(port2, 0) << two.Err();

  Result<std::unique_ptr<dbx::DB>> opened = dbx::Open(where);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  dbx::DB& db = **opened;
  ASSERT_TRUE(db.Exec(db.Pool(),
                      "INSERT INTO channels (name, slug, stream_key, source_type, is_public, created_at, updated_at) "
                      "VALUES ('News', 'news', 'key-news', 1, ?, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                      {true})
                  .ok());
  std::vector<int64_t> ids;
  for (int i = 0; i < kLines; ++i) {
    Result<int64_t> id = db.Insert(db.Pool(), "access_tokens",
                                   {"name", "token", "max_sessions", "created_at", "updated_at"},
                                   {"line", "line" + std::to_string(i), int64_t{1}, "2026-01-01 00:00:00",
                                    "2026-01-01 00:00:00"});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ids.push_back(*id);
  }

  int doubled = 0, bothAdmittedLater = 0;
  for (int i = 0; i < kLines; ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    const std::string line = "line" + std::to_string(i);
    Gate gate(2);
    int first = 0, second = 0;
    std::thread a([&] {
      gate.Arrive();
      first = Ask(port1, line, "First/1.0");
    });
    std::thread b([&] {
      gate.Arrive();
      second = Ask(port2, line, "Second/2.0");
    });
    a.join();
    b.join();
    // Both are new sessions: each is admitted, the later one by evicting
    // the earlier.
    EXPECT_EQ(first, 204);
    EXPECT_EQ(second, 204);
    // The line's sessions as the cache table holds them.
    Result<std::optional<dbx::Row>> row =
        db.First(db.Pool(), "SELECT value FROM cache WHERE key = ?",
                 {"vek-relay-cache-stream:token-sessions:" + std::to_string(ids[i])});
    ASSERT_TRUE(row.ok()) << row.error().Message();
    ASSERT_TRUE(row->has_value());
    const std::string sessions = (*row)->String("value");
    size_t members = 0;
    for (size_t at = sessions.find("\"seen\""); at != std::string::npos; at = sessions.find("\"seen\"", at + 1)) {
      ++members;
    }
    if (members != 1) ++doubled;
    // The evicted player stays out while the newer one holds the seat.
    int again1 = Ask(port1, line, "First/1.0");
    int again2 = Ask(port2, line, "Second/2.0");
    if (again1 == 204 && again2 == 204) ++bothAdmittedLater;
    EXPECT_TRUE((again1 == 204) != (again2 == 204)) << again1 << " " << again2;
  }
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(bothAdmittedLater, 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, AdmissionTest,
                         ::testing::Values(std::string(dbx::kPgsql), std::string(dbx::kSqlite)),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vekplane::e2e
