// What hostile clients can make the route table keep: over real HTTP on
// loopback, with the server options `serve` uses (body limits from the
// routes, the fast path), the body limit of each route, and the rate
// limiter under a burst of the longest paths a request line allows.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/testapp.h"
#include "clock/clock.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/server.h"
#include "kernel/kernel.h"
#include "testing/ok.h"

namespace vekplane::http {
namespace {

using namespace std::chrono_literals;

// Reads /proc/self/statm, whose second field is the resident page count, and multiplies it by the
// page size to get bytes; if the read fails, both fields stay 0 and the result is 0.
size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Each test gets a migrated SQLite app, a kernel, the built route table and a real server on an
// ephemeral loopback port, using the same inline handler and body limits that serve uses.
class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testapp::NewMigrated(std::string(dbx::kSqlite));
    ASSERT_TRUE(app_);
    k_ = kernel::New(app_.get(), "test-installation");
    routes_ = Build(k_.get());
    httpd::ServerOptions o;
    o.inline_handler = InlineHandlerOf(routes_);
    o.body_limits = BodyLimitsOf(routes_);
    srv_ = std::make_unique<httpd::Server>(o, HandlerOf(routes_));
    ASSERT_OK(srv_->Listen("127.0.0.1:0"));
  }
  // The server stops first so that no handler is still running when the routes, kernel or app are
  // freed; the app is closed last.
  void TearDown() override {
    if (srv_) (void)srv_->Shutdown(2s);
    srv_.reset();
    routes_.reset();
    k_.reset();
    if (app_) (void)app_->Close();
  }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<httpd::Server> srv_;
};

TEST_F(BoundsTest, BodyLimitOfEachRoute) {
  const struct {
    const char* method;
    const char* path;
    uint64_t limit;
    bool files;
  } cases[] = {
      {"POST", "/login", kDefaultBodyLimit, false},
      {"POST", "/install", kDefaultBodyLimit, false},
      {"POST", "/api/internal/mediamtx/auth", kDefaultBodyLimit, false},
      {"POST", "/api/admin/auth/login", kAPIBodyLimit, false},
      {"PUT", "/api/admin/setting", kAPIBodyLimit, false},
      {"POST", "/api/v1/channel", kAPIBodyLimit, false},
      {"POST", "/api/admin/channel/7/watermark", kUploadBodyLimit, true},
      {"POST", "/api/v1/channel/7/watermark", kDefaultBodyLimit, false},  // no such route
      {"POST", "/nowhere", kDefaultBodyLimit, false},
  };
  // The limit is checked from method and path alone, with no connection; paths that match no
  // route, including the v1 watermark path, get the default limit and no file parts.
  for (const auto& tc : cases) {
    httpd::Request r = httpd::NewRequest(tc.method, tc.path);
    httpd::BodyLimits l = routes_->BodyLimitsOf(r);
    EXPECT_EQ(l.max_bytes, tc.limit) << tc.method << " " << tc.path;
    EXPECT_EQ(l.files, tc.files) << tc.method << " " << tc.path;
  }
  // Over the wire: a body past the route's limit is refused unread.
  Result<httpd::RawResponse> r = httpd::RoundTrip(
      srv_->Port(), "POST /api/admin/auth/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(kAPIBodyLimit + 1) + "\r\n\r\n");
  // Only the headers are sent, with no body bytes, so a 413 shows the server refused the request
  // from Content-Length alone.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 413);
}

TEST_F(BoundsTest, ThrottleKeysOfLongPathsStayBoundedAndLeaveWithTheSweep) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMeasureRss = false;  // the sanitizer's quarantine keeps freed memory
#else
  constexpr bool kMeasureRss = true;
#endif
  clock::ScopedFakeTime t(Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}));
  constexpr int kBurst = 20000;
  constexpr int kClients = 4;
  const std::string prefix = "GET /playlist/";
  // Sized so prefix, token and ".m3u HTTP/1.1" together fill exactly kMaxRequestLine.
  const size_t token_len = httpd::kMaxRequestLine - prefix.size() - std::string(".m3u HTTP/1.1").size();
  auto burst = [&](int from, int count) {
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Result<httpd::RawConn> conn = httpd::RawConn::Dial(srv_->Port(), 60s);
        if (!conn.ok()) return;
        // Each client takes every kClients-th index starting at from + c; with from 0 and 4
        // clients, client 1 sends 1, 5, 9 and so on. The leading decimal index keeps every path,
        // and so every limiter key, distinct.
        for (int i = from + c; i < from + count; i += kClients) {
          std::string token = std::to_string(i);
          token += std::string(token_len - token.size(), 'T');
          if (conn->Send(prefix + token + ".m3u HTTP/1.1\r\nHost: h\r\n\r\n")) return;
          Result<httpd::RawResponse> r = conn->ReadResponse();
          // A failed read, a 414 or a missing rate-limit header ends this client's loop early, so
          // burst returns less than count and the ASSERT fails.
          if (!r.ok() || r->Status == 414 || !r->Header.Has("X-RateLimit-Limit")) return;
          ++answered;
        }
      });
    }
    for (auto& th : clients) th.join();
    return answered.load();
  };
  ASSERT_EQ(burst(1000000, 1000), 1000);  // warms the server and the database up
  // A sweep two minutes ahead drops the warm-up keys, and malloc_trim hands freed heap back, so
  // the baseline RSS excludes them.
  routes_->MW.Limiter.Sweep(t.Get().Add(2min));
  malloc_trim(0);
  size_t before = RssBytes();

  ASSERT_EQ(burst(0, kBurst), kBurst);
  middleware::Limiter& limiter = routes_->MW.Limiter;
  // One key per distinct path is expected: 20000 keys, which must also be within the limiter's
  // cap.
  EXPECT_EQ(limiter.Size(), static_cast<size_t>(kBurst));
  EXPECT_LE(limiter.Size(), middleware::Limiter::kMaxKeys);
  // About a hundred bytes a key; the paths alone are 160 MB.
  EXPECT_LT(limiter.Bytes(), static_cast<size_t>(kBurst) * 128);
  size_t peak = RssBytes();

  // Advancing 61 seconds must be enough for a sweep to drop every key left by the burst.
  t.Advance(61s);
  limiter.Sweep(t.Get());
  EXPECT_EQ(limiter.Size(), 0u);
  EXPECT_LT(limiter.Bytes(), 4096u);
  size_t after = RssBytes();
  std::printf("RSS before the burst %.1f MB, at its end %.1f MB, after the sweep %.1f MB\n", before / 1e6,
              peak / 1e6, after / 1e6);
  if (kMeasureRss) {
    // RSS after the sweep may exceed the baseline by at most a fifth.
    EXPECT_LT(after, before + before / 5);
  }
}

}  // namespace
}  // namespace vekplane::http
