#ifndef VEKPLANE_HTTP_CONTROLLERS_TESTAPI_H_
#define VEKPLANE_HTTP_CONTROLLERS_TESTAPI_H_

// The fixture of the JSON API tests: the system's real route table and
// kernel on one dialect (the test's parameter), served over loopback, with
// MediaMTX (API and playback) played by the stand-in, one administrator and
// a bearer token of theirs. Every request is a new connection.
//
//   class ChannelApiTest : public testapi::ApiTest {};
//   TEST_P(ChannelApiTest, Show) {
//     testapi::Answer a = Admin("GET", "/api/admin/channel/1");
//     EXPECT_EQ(a.status, 404);
//   }
//   INSTANTIATE_TEST_SUITE_P(Dialects, ChannelApiTest, dbx::testdb::Dialects(),
//                            dbx::testdb::DialectName);
//
// Extra() adds to the environment (before the app is made); call it from
// the test class's constructor. AddRoutes registers a test's own routes. One test's thread; the server serves on its own.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/testapp.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/user.h"
#include "modules/integration/module.h"
#include "modules/user/module.h"
#include "testing/ok.h"

namespace vekplane::http::testapi {

struct Answer {
  int status = 0;
  base::Header header;
  std::string body;
};

// The body of an HTTPError as the error renderer writes it (indented).
inline std::string Indented(const std::string& message) {
  return "{\n    \"message\": \"" + message + "\"\n}";
}

class ApiTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr const char* kAdminEmail = "ada@example.com";
  static constexpr const char* kAdminPassword = "correct horse battery";

  void SetUp() override {
    fake_.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
    testapp::Env env = {{"MEDIAMTX_API_URL", fake_.URL()},
                        {"MEDIAMTX_PLAYBACK_URL", fake_.URL()},
                        {"MEDIAMTX_TIMEOUT", "3"},
                        {"STREAM_PUBLIC_URL", "https://tv.example"},
                        {"BCRYPT_ROUNDS", "4"},
                        {"CACHE_STORE", "memory"}};
    for (const auto& [k, v] : extra_) env[k] = v;
    app_ = testapp::NewMigrated(GetParam(), env);
    ASSERT_NE(app_, nullptr);
    k_ = kernel::New(app_.get(), "test-installation");
    routes_ = Build(k_.get(), [this](Routes& rt) { AddRoutes(rt); });
    server_ = std::make_unique<httpd::TestServer>(HandlerOf(routes_));
    Result<models::User> u = k_->Users->CreateUser.Execute({"Ada", kAdminEmail, kAdminPassword});
    ASSERT_TRUE(u.ok()) << u.error().Message();
    admin_ = *u;
    Result<models::NewToken> t = models::CreateToken(app_->Q, admin_, "test");
    ASSERT_TRUE(t.ok());
    token_ = t->PlainTextToken;
  }
  void TearDown() override {
    server_.reset();
    routes_.reset();
    k_.reset();
    if (app_) (void)app_->Close();
  }

  void Extra(const std::string& key, const std::string& value) { extra_[key] = value; }
  // Further routes of a test, registered after the system's own.
  virtual void AddRoutes(Routes&) {}

  // One request; `headers` are whole lines ending in "\r\n".
  Answer Send(const std::string& method, const std::string& target, const std::string& headers = "",
              const std::string& body = "") {
    Answer a;
    Result<httpd::RawConn> c = httpd::RawConn::Dial(server_->Port());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return a;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    EXPECT_OK(c->Send(req + "Connection: close\r\n\r\n" + body));
    Result<httpd::RawResponse> r = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return a;
    a.status = r->Status;
    a.header = r->Header;
    a.body = r->Body;
    return a;
  }
  // A JSON request with a bearer token ("" sends none).
  Answer JSON(const std::string& method, const std::string& target, const std::string& bearer,
              const std::string& body = "") {
    std::string h = "Accept: application/json\r\n";
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    if (!bearer.empty()) h += "Authorization: Bearer " + bearer + "\r\n";
    return Send(method, target, h, body);
  }
  // As the administrator.
  Answer Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return JSON(method, target, token_, body);
  }
  // The plain text of a new integration key with these scopes.
  std::string IntegrationKey(const std::vector<std::string>& scopes) {
    Result<std::optional<models::IntegrationKey>> k =
        k_->Integration->CreateIntegrationKey.Execute({"test key", scopes, admin_.ID});
    EXPECT_TRUE(k.ok() && k->has_value() && (*k)->PlainToken);
    return k.ok() && k->has_value() ? (*k)->PlainToken.value_or("") : "";
  }

  fakes::FakeMediaMtx fake_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<httpd::TestServer> server_;
  models::User admin_;
  std::string token_;  // the administrator's bearer token

 private:
  testapp::Env extra_;
};

}  // namespace vekplane::http::testapi

#endif  // VEKPLANE_HTTP_CONTROLLERS_TESTAPI_H_
