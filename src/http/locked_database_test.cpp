// A decision whose lookup waits on a locked database never holds up the
// server's I/O thread: with one I/O thread, the in-memory cache store, no
// token cache time and the SQLite file held by another connection (BEGIN
// EXCLUSIVE on the rollback journal, so every read waits), sub-requests of
// a line nobody has looked up park workers on the database, and an
// unrelated GET /up on the same I/O thread is answered while the file is
// still locked.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testapp.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/accesstoken/module.h"
#include "testing/ok.h"

namespace vekplane::http {
namespace {

using namespace std::chrono_literals;

TEST(LockedDatabaseTest, UpAnswersWhileLookupsWaitOnTheDatabase) {
  testapp::Env env = {{"CACHE_STORE", "memory"},
                      {"STREAM_TOKEN_CACHE_TTL", "0"},
                      {"DB_JOURNAL_MODE", "DELETE"},
                      {"DB_BUSY_TIMEOUT", "30000"},
                      {"MEDIAMTX_API_URL", "http://127.0.0.1:1"}};
  std::unique_ptr<app::App> app = testapp::NewMigrated("sqlite", env);
  ASSERT_NE(app, nullptr);
  std::unique_ptr<kernel::Kernel> k = kernel::New(app.get(), "test-installation");
  std::shared_ptr<Routes> routes = Build(k.get());
  httpd::ServerOptions opts;
  opts.io_threads = 1;
  opts.inline_handler = InlineHandlerOf(routes);
  auto server = std::make_unique<httpd::TestServer>(HandlerOf(routes), opts);

  models::Attrs a;
  a.Set("name", "News").Set("slug", "news").Set("source_type", 1).Set("stream_key", "key-news").Set("is_public", false);
  Result<std::optional<models::Channel>> ch = models::CreateChannel(app->Q, a);
  ASSERT_TRUE(ch.ok() && ch->has_value());
  modules::accesstoken::CreateAccessTokenData line;
  line.Name = "known";
  line.Token = "KnownLine0123456789abc";
  ASSERT_TRUE(k->AccessTokens->CreateAccessToken.Execute(line).ok());

  auto subRequest = [&](const std::string& token) {
    return "GET /api/internal/stream/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Original-URI: /live/" + token +
           "/news/index.m3u8\r\nX-Original-User-Agent: P/1\r\nConnection: close\r\n\r\n";
  };
  // The channel's path is known to the decisions before the file is locked.
  {
    Result<httpd::RawResponse> warm = httpd::RoundTrip(server->Port(), subRequest(line.Token));
    ASSERT_TRUE(warm.ok());
    ASSERT_EQ(warm->Status, 204);
  }

  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(app->Config.DB.Database.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // A line never looked up (none is stored while the cache time is 0): the
  // first sub-request's worker holds the line's lookup lock across its
  // read, which waits on the file; the next ones, tried on the I/O thread,
  // must not wait for that lock.
  const std::string unknown = "UnknownLine0123456789ab";
  std::vector<httpd::RawConn> waiting;
  for (int i = 0; i < 3; ++i) {
    Result<httpd::RawConn> c = httpd::RawConn::Dial(server->Port(), 60s);
    ASSERT_TRUE(c.ok());
    ASSERT_OK(c->Send(subRequest(unknown)));
    waiting.push_back(std::move(*c));
    // Lets the first one reach its read before the others arrive; a slower
    // machine only makes the case easier.
    std::this_thread::sleep_for(200ms);
  }

  auto start = std::chrono::steady_clock::now();
  Result<httpd::RawResponse> up =
      httpd::RoundTrip(server->Port(), "GET /up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->Status, 200);
  // Far below the lock, which is held until the test lets it go: /up did
  // not wait for the database.
  EXPECT_LT(took, 5s);

  ASSERT_EQ(sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  // Every parked decision completes once the file is free.
  for (httpd::RawConn& c : waiting) {
    Result<httpd::RawResponse> r = c.ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, 403);
  }
  server.reset();
  routes.reset();
  k.reset();
  (void)app->Close();
}

}  // namespace
}  // namespace vekplane::http
