// Nothing answered is lost: the executable under a burst of channel and
// line creates from 16 clients is killed with SIGKILL mid-burst; after a restart
// on the same database every create that was answered 201 is there with
// its links, and the next scheduled sync gives MediaMTX (the stand-in) the
// paths the killed process may never have written. SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "httpd/raw_conn.h"
#include "testing/testing.h"

namespace vekplane::e2e {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

// One request on a new connection; none when the server is gone.
std::optional<Answer> Try(int port, const std::string& method, const std::string& target,
                          const std::string& auth, const std::string& body = "") {
  Result<httpd::RawConn> c = httpd::RawConn::Dial(port, 15s);
  if (!c.ok()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n" + auth;
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (c->Send(req + "Connection: close\r\n\r\n" + body)) return std::nullopt;
  Result<httpd::RawResponse> r = c->ReadResponse(false);
  if (!r.ok()) return std::nullopt;
  return Answer{r->Status, r->Body};
}

void Exec(const dbx::Options& where, const std::string& sql) {
  Result<std::unique_ptr<dbx::DB>> db = dbx::Open(where);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto r = (*db)->Exec((*db)->Pool(), sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().Message());
  (void)(*db)->Close();
}

struct Created {
  int64_t id = 0;
  std::string slug;
};

class BurstTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BurstTest, AnsweredCreatesSurviveSigkill) {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  const std::string dir = testing::TempDir();
  std::map<std::string, std::string> env = {
      {"CACHE_STORE", "memory"},       {"BCRYPT_ROUNDS", "4"},
      {"MEDIAMTX_API_URL", fake.URL()}, {"MEDIAMTX_PLAYBACK_URL", fake.URL()},
      {"MEDIAMTX_TIMEOUT", "2"},       {"ADMIN_EMAIL", "root@example.com"},
      {"ADMIN_PASSWORD", "long-enough"}, {"STREAM_PUBLIC_URL", "https://tv.example"}};
  dbx::Options db;
  if (GetParam() == "pgsql") {
    const std::string url = testing::FreshPostgresURL();
    ASSERT_FALSE(url.empty());
    env["DB_CONNECTION"] = "pgsql";
    env["DB_URL"] = url;
    db.Connection = "pgsql";
    db.URL = url;
  } else {
    env["DB_CONNECTION"] = "sqlite";
    env["DB_DATABASE"] = dir + "/app.sqlite";
    db.Database = dir + "/app.sqlite";
  }

  auto first = std::make_unique<Child>(std::vector<std::string>{"serve", "--listen", "127.0.0.1:0"}, env, dir);
  const int port1 = first->WaitForListening(60s);
  ASSERT_NE(port1, 0) << first->Err();
  // The administrator made at boot gets a bearer token; the channels one
  // profile each, so that every create writes a link too.
  const std::string secret(40, 's');
  Exec(db, "INSERT INTO personal_access_tokens (tokenable_type, tokenable_id, name, token, abilities, "
           "created_at, updated_at) SELECT 'App\\Models\\User', id, 'burst', '" + base::Sha256Hex(secret) +
           "', '[\"*\"]', '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM users");
  Exec(db, "INSERT INTO transcode_profiles (name, suffix, video_bitrate_kbps, created_at, updated_at) "
           "VALUES ('HD', 'hd', 2000, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  Exec(db, "INSERT INTO bouquets (name, sort_order, created_at, updated_at) "
           "VALUES ('Sport', 0, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  const std::string auth = "Authorization: Bearer 1|" + secret + "\r\n";
  ASSERT_EQ(Try(port1, "GET", "/api/admin/channel", auth).value_or(Answer{}).status, 200);

  constexpr int kClients = 16;
  constexpr int kPerClient = 100;  // bounds the burst should the kill come late
  std::mutex mu;
  std::vector<Created> answered;
  std::vector<std::string> lines;  // the names of the lines answered 201
  std::atomic<int> count{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < kPerClient; ++n) {
        const std::string slug = "burst-" + std::to_string(i) + "-" + std::to_string(n);
        if (n % 2 == 1) {
          const std::string name = "line-" + slug;
          std::optional<Answer> a = Try(port1, "POST", "/api/admin/access_token", auth,
                                        R"({"name":")" + name + R"(","bouquet_ids":[1]})");
          if (!a) return;
          if (a->status != 201) continue;
          std::lock_guard<std::mutex> lock(mu);
          lines.push_back(name);
          ++count;
          continue;
        }
        std::optional<Answer> a =
            Try(port1, "POST", "/api/admin/channel", auth,
                R"({"name":")" + slug + R"(","source_type":1,"transcode_profile_ids":[1]})");
        if (!a) return;  // the server is gone
        if (a->status != 201) continue;
        const size_t at = a->body.find("\"id\":");
        std::lock_guard<std::mutex> lock(mu);
        answered.push_back({at == std::string::npos ? 0 : std::stoll(a->body.substr(at + 5)), slug});
        ++count;
      }
    });
  }
  auto until = [&](int n) {
    const auto start = std::chrono::steady_clock::now();
    while (count.load() < n && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(2ms);
  };
  // Halfway, MediaMTX refuses new paths: the creates still commit and
  // answer 201 (the reconciliation after a write is best effort), leaving
  // the stand-in behind the catalogue.
  until(30);
  fake.Fail("/v3/config/paths/add", 500);
  until(60);
  first->Signal(SIGKILL);
  for (std::thread& t : clients) t.join();
  first->Wait(10s);
  first.reset();
  fake.ClearFaults();
  ASSERT_GE(answered.size() + lines.size(), 60u);
  ASSERT_GT(answered.size(), 0u);
  ASSERT_GT(lines.size(), 0u);
  ASSERT_LT(answered.size() + lines.size(), static_cast<size_t>(kClients * kPerClient))
      << "the kill came after the burst";

  // Every channel the database holds, answered or not (a create the kill
  // cut off after its commit is there too, unannounced).
  std::vector<std::string> slugs;
  {
    Result<std::unique_ptr<dbx::DB>> d = dbx::Open(db);
    ASSERT_TRUE(d.ok());
    Result<std::vector<dbx::Row>> rows = (*d)->Query((*d)->Pool(), "SELECT slug FROM channels");
    ASSERT_TRUE(rows.ok());
    for (const dbx::Row& r : *rows) slugs.push_back(r.String("slug"));
    (void)(*d)->Close();
  }
  ASSERT_GE(slugs.size(), answered.size());
  // The first sync after the restart gives MediaMTX every channel's ingest
  // and rendition path.
  auto missing = [&] {
    size_t n = 0;
    for (const std::string& slug : slugs) {
      if (!fake.Path("live/" + slug) || !fake.Path("live/" + slug + "_hd")) ++n;
    }
    return n;
  };
  const size_t behind = missing();
  EXPECT_GT(behind, 0u) << "MediaMTX was never behind";
  std::printf("%zu channel and %zu line creates answered 201, %zu channels stored, %zu missing on MediaMTX "
              "before the restart's sync\n",
              answered.size(), lines.size(), slugs.size(), behind);

  Child second({"serve", "--listen", "127.0.0.1:0"}, env, dir);
  const int port2 = second.WaitForListening(60s);
  ASSERT_NE(port2, 0) << second.Err();
  for (const Created& c : answered) {
    SCOPED_TRACE(c.slug);
    std::optional<Answer> a = Try(port2, "GET", "/api/admin/channel/" + std::to_string(c.id), auth);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("\"slug\":\"" + c.slug + "\""), std::string::npos) << a->body;
    EXPECT_NE(a->body.find("\"transcode_profiles\":[{\"id\":1,\"name\":\"HD\",\"suffix\":\"hd\""),
              std::string::npos);
  }

  for (const std::string& name : lines) {
    SCOPED_TRACE(name);
    std::optional<Answer> a = Try(port2, "GET", "/api/admin/access_token?search=" + name, auth);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("\"name\":\"" + name + "\""), std::string::npos) << a->body;
    EXPECT_NE(a->body.find("\"bouquet_ids\":[1],\"bouquet_names\":[\"Sport\"]"), std::string::npos) << a->body;
  }

  const auto wait = std::chrono::steady_clock::now();
  while (missing() != 0 && std::chrono::steady_clock::now() - wait < 40s) std::this_thread::sleep_for(250ms);
  EXPECT_EQ(missing(), 0u);

  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(20s), 0) << second.Err();
}

INSTANTIATE_TEST_SUITE_P(Dialects, BurstTest, ::testing::Values("sqlite", "pgsql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vekplane::e2e
