// TelegramService against a stand-in Bot API on loopback: the exact request,
// the status mapping, and failures that never show the bot token.

#include "services/telegram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/testapp.h"
#include "httpd/test_server.h"
#include "modules/integration/testreceiver.h"
#include "modules/setting/settings.h"
#include "testing/ok.h"

namespace vekplane::services {
namespace {

using namespace std::chrono_literals;

// Has the shape of a bot token. Failure tests search error messages for its two halves to show the
// token never appears.
constexpr const char* kToken = "123456:ABC-def_GHI";

class TelegramTest : public ::testing::Test {
 protected:
  // Every request the service sends reaches Serve on the server's thread, which records it under
  // mu_.
  TelegramTest() : api_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

  void SetUp() override { Boot(api_.URL() + "/"); }

  // Opens the gate before the members are destroyed, so that a stalled handler returns instead of
  // waiting out its 15 s.
  ~TelegramTest() override {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Rebuilding the app also replaces the settings and the service, which lets a test point the
  // service at another API address. The lambda reads the token and the chat id from the settings
  // on each call.
  void Boot(const std::string& apiURL) {
    app_ = testapp::NewMigrated("sqlite",
                                {{"TELEGRAM_API_URL", apiURL}, {"APP_KEY", "an application key"}});
    ASSERT_TRUE(app_);
    settings_ = std::make_unique<modules::setting::Settings>(app_.get());
    telegram_ = std::make_unique<TelegramService>(app_.get(), [s = settings_.get()] {
      return TelegramTarget{s->GetString("telegram_bot_token"), s->GetString("telegram_chat_id")};
    });
  }

  void Configure(const std::string& token, const std::string& chat) {
    ASSERT_OK(settings_->Put(Obj({"telegram_bot_token", token, "telegram_chat_id", chat})));
  }

  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    // The body is read before the lock is taken, so the lock is never held while waiting on the
    // network.
    Result<std::string> body = httpd::ReadAll(*r.Body, 1 << 20);
    std::unique_lock<std::mutex> lock(mu_);
    method_ = r.Method;
    target_ = r.RequestURI;
    content_type_ = r.Header.Get("Content-Type");
    body_ = body.ok() ? *body : "<read error>";
    ++requests_;
    // When stall_ is set, the answer is held until the gate opens or 15 s pass. That is longer
    // than kTelegramTimeout, so the client gives up first.
    if (stall_) cv_.wait_for(lock, 15s, [&] { return open_; });
    lock.unlock();
    w.WriteHeader(status_);
    (void)w.Write("{\"ok\":false,\"description\":\"whatever\"}");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;                                  // guarded by mu_
  std::string method_, target_, content_type_, body_;  // guarded by mu_
  int requests_ = 0;                                   // guarded by mu_
  // Atomic because the test thread writes them while the server thread reads them.
  std::atomic<int> status_{200};
  std::atomic<bool> stall_{false};
  httpd::TestServer api_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<modules::setting::Settings> settings_;
  std::unique_ptr<TelegramService> telegram_;
};

TEST_F(TelegramTest, SendsTheExactForm) {
  // The chat id contains a blank and "&" to show it is form-escaped: the blank becomes "+" and "&"
  // becomes "%26", so it cannot add a field of its own.
  Configure(kToken, "-100 123&x");
  ASSERT_OK(telegram_->Send("<b>A &amp; B</b> \xE2\x9C\x93 ok/1+1=2\nnext"));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(method_, "POST");
  EXPECT_EQ(target_, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(content_type_, "application/x-www-form-urlencoded");
  // In the text, "<", ">", "&", ";", "/", "+", "=" and the newline are percent-escaped, blanks
  // become "+", and each non-ASCII byte becomes its own %XX.
  EXPECT_EQ(body_,
            "chat_id=-100+123%26x&disable_web_page_preview=1&parse_mode=HTML"
            "&text=%3Cb%3EA+%26amp%3B+B%3C%2Fb%3E+%E2%9C%93+ok%2F1%2B1%3D2%0Anext");
}

TEST_F(TelegramTest, StatusBelow400IsSuccess) {
  Configure(kToken, "42");
  // 399 is the highest status that still counts as success. From 400 on, the message carries the
  // status number.
  const std::pair<int, std::string> cases[] = {
      {200, ""},
      {204, ""},
      {399, ""},
      {400, "HTTP request returned status code 400"},
      {404, "HTTP request returned status code 404"},
      {502, "HTTP request returned status code 502"},
  };
  for (const auto& [status, want] : cases) {
    status_ = status;
    Error err = telegram_->Send("hello");
    EXPECT_EQ(err.Message(), want) << status;
  }
}

TEST_F(TelegramTest, IsConfiguredNeedsTokenAndChat) {
  EXPECT_FALSE(telegram_->IsConfigured());
  Configure("", "42");
  EXPECT_FALSE(telegram_->IsConfigured());
  Configure(kToken, "");
  EXPECT_FALSE(telegram_->IsConfigured());
  Configure(kToken, "42");
  EXPECT_TRUE(telegram_->IsConfigured());
  // Send does not ask: an empty token still goes out and the refusal is the status.
  Configure("", "");
  status_ = 404;
  // With an empty token the path becomes /bot/sendMessage, and the fake's 404 comes back as the
  // error.
  EXPECT_EQ(telegram_->Send("x").Message(), "HTTP request returned status code 404");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(target_, "/bot/sendMessage");
}

TEST_F(TelegramTest, UnreachableOrSilentAPIFailsWithoutTheToken) {
  // A closed port refuses the connection. The refusal must arrive well within 8 s, and its message
  // must not contain either half of the token.
  Boot("http://127.0.0.1:" + std::to_string(testreceiver::ClosedPort()));
  Configure(kToken, "42");
  auto start = std::chrono::steady_clock::now();
  Error refused = telegram_->Send("hello");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message().find("123456"), std::string::npos) << refused.Message();
  EXPECT_EQ(refused.Message().find("ABC-def"), std::string::npos) << refused.Message();

  Boot(api_.URL());
  Configure(kToken, "42");
  stall_ = true;
  start = std::chrono::steady_clock::now();
  Error late = telegram_->Send("hello");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Message(), "request timed out");
  // The stall outlasts the 8 s limit, so Send returns "request timed out" after about 8 s. The
  // upper bound of 12 s allows for slow scheduling.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace vekplane::services
