// The fixed-window throttle over real HTTP, on a fake application clock.

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "base/text.h"
#include "http/middleware/testenv.h"

namespace vekplane::http::middleware {
namespace {

using testenv::Browser;
using testenv::Chain;
using testenv::Env;

// Sets State.User from "X-Test-User" (a signed-in user, as far as the
// throttle is concerned).
Middleware FakeUser() {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next](httpd::ResponseWriter& w, httpd::Request& r) {
      std::string id = r.Header.Get("X-Test-User");
      if (!id.empty()) {
        models::User u;
        u.ID = base::ParseInt(id).value_or(0);
        web::StateOf(r).User = u;
      }
      next(w, r);
    };
  };
}

class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<Env>(std::string(dbx::kSqlite), "memory");
    ASSERT_TRUE(env_->App);
    Stack* mw = env_->MW.get();
    auto ok = web::Adapt([](web::Ctx& c) {
      c.Message(200, "ok");
      return Error();
    });
    for (std::string path : {"/a", "/b"})
      env_->Route("GET " + path, Chain({mw->State(), FakeUser(), mw->Throttle(10, 1)}, ok));
  }
  httpd::RawResponse Get(const std::string& path, const std::string& headers = "") {
    return Browser(env_->Server->Port()).Get(path, headers);
  }
  std::unique_ptr<Env> env_;
  clock::ScopedFakeTime time_{Time::FromUnix(1800000000, 0)};
};

TEST_F(ThrottleTest, EleventhRequestOfAWindowIsRefused) {
  for (int i = 1; i <= 10; ++i) {
    httpd::RawResponse r = Get("/a");
    EXPECT_EQ(r.Status, 200) << i;
    EXPECT_EQ(r.Header.Get("X-RateLimit-Limit"), "10");
    EXPECT_EQ(r.Header.Get("X-RateLimit-Remaining"), std::to_string(10 - i));
    EXPECT_FALSE(r.Header.Has("Retry-After"));
    time_.Advance(std::chrono::milliseconds(1500));
  }
  httpd::RawResponse json = Get("/a", "Accept: application/json\r\n");
  EXPECT_EQ(json.Status, 429);
  EXPECT_EQ(json.Header.Get("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(json.Header.Get("Retry-After"), "45");  // 60 s less the 15 s gone by
  EXPECT_EQ(json.Body, "{\n    \"message\": \"Too Many Attempts.\"\n}");

  // Refused requests count, so the caller stays refused for the window.
  time_.Advance(std::chrono::milliseconds(44900));
  httpd::RawResponse html = Get("/a");
  EXPECT_EQ(html.Status, 429);
  EXPECT_EQ(html.Header.Get("Retry-After"), "0") << "the last second of the window";
  EXPECT_EQ(html.Body, web::ErrorPage(429, "Too Many Attempts."));
  EXPECT_NE(html.Body.find("<title>429 Too Many Requests</title>"), std::string::npos);

  // Another path is counted apart.
  EXPECT_EQ(Get("/b").Header.Get("X-RateLimit-Remaining"), "9");

  // Once the window has ended a new one starts.
  time_.Advance(std::chrono::milliseconds(200));
  httpd::RawResponse fresh = Get("/a");
  EXPECT_EQ(fresh.Status, 200);
  EXPECT_EQ(fresh.Header.Get("X-RateLimit-Remaining"), "9");
}

TEST_F(ThrottleTest, KeysAreTheUserElseTheClientAddress) {
  auto remaining = [&](const std::string& headers) { return Get("/a", headers).Header.Get("X-RateLimit-Remaining"); };
  EXPECT_EQ(remaining(""), "9");
  EXPECT_EQ(remaining(""), "8");
  // Users are counted by id, whatever their address.
  EXPECT_EQ(remaining("X-Test-User: 7\r\n"), "9");
  EXPECT_EQ(remaining("X-Test-User: 7\r\nX-Forwarded-For: 198.51.100.1\r\n"), "8");
  EXPECT_EQ(remaining("X-Test-User: 8\r\n"), "9");
  // Behind the (loopback) proxy, each client address has its own bucket...
  EXPECT_EQ(remaining("X-Forwarded-For: 198.51.100.1\r\n"), "9");
  EXPECT_EQ(remaining("X-Forwarded-For: 198.51.100.2\r\n"), "9");
  // ...and a client that writes its own leftmost item opens no new one.
  EXPECT_EQ(remaining("X-Forwarded-For: 6.6.6.6, 198.51.100.1\r\n"), "8");
  EXPECT_EQ(remaining("X-Forwarded-For: 7.7.7.7, 198.51.100.1\r\n"), "7");
}

TEST(Limiter, EndedWindowsAreSwept) {
  Limiter l;
  Time t0 = Time::FromUnix(1000, 0);
  for (int i = 0; i < 50; ++i) l.Hit("k" + std::to_string(i), t0, std::chrono::minutes(1));
  EXPECT_EQ(l.Size(), 50u);
  EXPECT_EQ(l.Hit("k0", t0.AddSeconds(30), std::chrono::minutes(1)).count, 2);
  // After the windows end (and a minute since the last sweep) they go.
  Limiter::Outcome o = l.Hit("late", t0.AddSeconds(61), std::chrono::minutes(1));
  EXPECT_EQ(o.count, 1);
  EXPECT_EQ(o.resetAt, t0.AddSeconds(121));
  EXPECT_EQ(l.Size(), 1u);
  EXPECT_EQ(l.Hit("k0", t0.AddSeconds(62), std::chrono::minutes(1)).count, 1);
}

}  // namespace
}  // namespace vekplane::http::middleware
