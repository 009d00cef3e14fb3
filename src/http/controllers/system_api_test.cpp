// The system handlers of both APIs over real HTTP on loopback, on both
// dialects: integration keys and "/api/v1/me" with the scope groups,
// webhook endpoints with test deliveries to a loopback receiver,
// administrators with their tokens, and the dashboard, statistics and event
// log. Every request is a new connection.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/testapp.h"
#include "base/json_read.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/event.h"
#include "models/user.h"
#include "modules/integration/testreceiver.h"

namespace vekplane::http::controllers {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  Value json;  // the body read as JSON (maps, doubles); null when it is not JSON

  const Value* At(std::initializer_list<std::string_view> path) const {
    const Value* v = &json;
    for (std::string_view k : path) {
      if (v == nullptr) return nullptr;
      v = v->Find(k);
    }
    return v;
  }
  std::string Text(std::initializer_list<std::string_view> path) const {
    const Value* v = At(path);
    return v && v->if_string() ? *v->if_string() : "<none>";
  }
  int64_t Int(std::initializer_list<std::string_view> path) const {
    const Value* v = At(path);
    return v && v->if_double() ? static_cast<int64_t>(*v->if_double()) : -1;
  }
  size_t Len(std::initializer_list<std::string_view> path) const {
    const Value* v = At(path);
    if (v == nullptr) return 0;
    if (v->if_list()) return v->if_list()->size();
    if (v->if_map()) return v->if_map()->size();
    return 0;
  }
  const List& Data() const {
    static const List kEmpty;
    const Value* v = At({"data"});
    return v && v->if_list() ? *v->if_list() : kEmpty;
  }
};

std::string Msg(const std::string& text) { return "{\"message\":\"" + text + "\"}"; }
// An error's body, as the error renderer writes it.
std::string Err(const std::string& text) { return "{\n    \"message\": \"" + text + "\"\n}"; }

class SystemAPITest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    mediamtx_ = std::make_unique<fakes::FakeMediaMtx>();
    mediamtx_->SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
    testapp::Env env = {{"MEDIAMTX_API_URL", mediamtx_->URL()},
                        {"MEDIAMTX_TIMEOUT", "2"},
                        {"STREAM_PUBLIC_URL", "https://tv.example/"},
                        {"APP_VERSION", "3.1.4"},
                        {"BCRYPT_ROUNDS", "4"}};
    app_ = testapp::NewMigrated(GetParam(), env);
    ASSERT_NE(app_, nullptr);
    k_ = kernel::New(app_.get(), "test-installation");
    routes_ = Build(k_.get());
    server_ = std::make_unique<httpd::TestServer>(HandlerOf(routes_));

    ada_ = NewUser("Ada", "ada@example.com");
    bob_ = NewUser("Bob", "bob@example.com");
    ada_token_ = Token(ada_);
  }
  void TearDown() override {
    server_.reset();
    routes_.reset();
    k_.reset();
    if (app_) (void)app_->Close();
  }

  int64_t NewUser(const std::string& name, const std::string& email, const std::string& password = "password1") {
    Result<std::string> hash = models::HashPassword(password);
    EXPECT_TRUE(hash.ok());
    models::Attrs a;
    a.Set("name", name).Set("email", email).Set("password", hash.ok() ? *hash : "");
    Result<std::optional<models::User>> u = models::CreateUser(app_->Q, a);
    EXPECT_TRUE(u.ok() && u->has_value());
    return u.ok() && u->has_value() ? (*u)->ID : 0;
  }
  std::string Token(int64_t user_id) {
    models::User u;
    u.ID = user_id;
    Result<models::NewToken> t = models::CreateToken(app_->Q, u, "api");
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->PlainTextToken : "";
  }
  models::User Stored(int64_t id) {
    Result<std::optional<models::User>> u = models::FindUser(app_->Q, id);
    EXPECT_TRUE(u.ok() && u->has_value());
    return u.ok() && u->has_value() ? **u : models::User{};
  }

  Answer Send(const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = "") {
    Answer a;
    Result<httpd::RawConn> c = httpd::RawConn::Dial(server_->Port());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return a;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    EXPECT_FALSE(c->Send(req + "Connection: close\r\n\r\n" + body));
    Result<httpd::RawResponse> r = c->ReadResponse();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return a;
    a.status = r->Status;
    a.body = r->Body;
    Result<Value> v = base::ReadJSON(a.body);
    if (v.ok()) a.json = *v;
    return a;
  }
  Answer Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, "/api/admin" + target, ada_token_, body);
  }
  Answer V1(const std::string& target, const std::string& key) { return Send("GET", "/api/v1" + target, key); }

  // A new integration key with the scopes (a JSON list): its id and token.
  std::pair<int64_t, std::string> NewKey(const std::string& scopes_json) {
    Answer a = Admin("POST", "/integration_key", "{\"name\":\"k\",\"scopes\":" + scopes_json + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return {a.Int({"key", "id"}), a.Text({"key", "plain_token"})};
  }
  // A new webhook endpoint for the URL, listening to everything.
  std::pair<int64_t, std::string> NewWebhook(const std::string& url) {
    Answer a = Admin("POST", "/webhook", "{\"name\":\"w\",\"url\":\"" + url + "\",\"events\":[\"*\"]}");
    EXPECT_EQ(a.status, 201) << a.body;
    return {a.Int({"webhook", "id"}), a.Text({"webhook", "plain_secret"})};
  }

  std::unique_ptr<fakes::FakeMediaMtx> mediamtx_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<httpd::TestServer> server_;
  int64_t ada_ = 0, bob_ = 0;
  std::string ada_token_;
};

// ---- integration keys and the integration API ----

TEST_P(SystemAPITest, KeyStoreShowsThePlainTokenOnce) {
  Answer empty = Admin("GET", "/integration_key");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Data().size(), 0u);
  EXPECT_EQ(empty.Len({"scopes"}), 7u);
  EXPECT_NE(empty.body.find("},\"scopes\":{\"*\":\"Everything\",\"channels\":"), std::string::npos)
      << "scopes comes after meta: " << empty.body;

  Answer made = Admin("POST", "/integration_key", R"({"name":"  CRM  ","scopes":["lines","lines","stats"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.rfind("{\"message\":\"Integration key created successfully\",\"key\":{\"id\":", 0), 0u)
      << made.body;
  const std::string token = made.Text({"key", "plain_token"});
  const std::string prefix = made.Text({"key", "token_prefix"});
  EXPECT_EQ(token.rfind("vek_", 0), 0u);
  EXPECT_EQ(token.rfind(prefix, 0), 0u);
  EXPECT_NE(made.body.find("\"token_prefix\":\"" + prefix + "\",\"plain_token\":\"" + token +
                           "\",\"scopes\":[\"lines\",\"stats\"],"),
            std::string::npos)
      << made.body;
  EXPECT_EQ(made.Text({"key", "name"}), "CRM");

  Answer list = Admin("GET", "/integration_key");
  ASSERT_EQ(list.Data().size(), 1u);
  EXPECT_EQ(list.body.find("plain_token"), std::string::npos);
  EXPECT_EQ(list.body.find(token), std::string::npos);
  EXPECT_EQ(list.Len({"scopes"}), 7u);
  EXPECT_NE(list.body.find("\"created_by\":{\"id\":" + std::to_string(ada_) + ",\"name\":\"Ada\""),
            std::string::npos)
      << list.body;
}

TEST_P(SystemAPITest, KeyValidation) {
  struct Case {
    std::string body;
    int status;
    std::string error_key;  // the errors key expected on 422
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","scopes":["channels","nope"]})", 422, "scopes.1"},
      {R"({"name":"a","scopes":["nope"]})", 422, "scopes.0"},
      {R"({"name":"a","scopes":[]})", 422, "scopes"},
      {R"({"name":"a"})", 422, "scopes"},
      {R"({"scopes":["*"]})", 422, "name"},
      {R"({"name":"a","scopes":["*"]})", 201, ""},
  };
  for (const Case& c : cases) {
    Answer a = Admin("POST", "/integration_key", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.error_key.empty()) {
      EXPECT_NE(a.At({"errors", c.error_key}), nullptr) << c.body << " -> " << a.body;
    }
  }
}

TEST_P(SystemAPITest, RevokedAndInactiveKeys) {
  auto [id, token] = NewKey(R"(["epg"])");
  // Any valid key may call /me, whatever its scopes.
  Answer me = V1("/me", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body, "{\"id\":" + std::to_string(id) +
                         ",\"name\":\"k\",\"scopes\":[\"epg\"],\"server\":{\"public_url\":\"https:\\/\\/tv.example\","
                         "\"version\":\"3.1.4\"}}");

  const std::string refused = Msg("Invalid or revoked integration key");
  ASSERT_EQ(Admin("PUT", "/integration_key/" + std::to_string(id), R"({"is_active":false})").status, 200);
  EXPECT_EQ(V1("/me", token).body, refused);
  EXPECT_EQ(V1("/me", token).status, 401);
  Answer listed = Admin("GET", "/integration_key");
  ASSERT_EQ(listed.Data().size(), 1u) << "an inactive key stays in the list";
  ASSERT_EQ(Admin("PUT", "/integration_key/" + std::to_string(id), R"({"is_active":true})").status, 200);
  EXPECT_EQ(V1("/me", token).status, 200);

  Answer revoked = Admin("DELETE", "/integration_key/" + std::to_string(id));
  EXPECT_EQ(revoked.body, Msg("Integration key revoked successfully"));
  EXPECT_EQ(V1("/me", token).status, 401);
  EXPECT_EQ(V1("/me", token).body, refused);
  EXPECT_EQ(Admin("GET", "/integration_key").Data().size(), 0u);
  for (const std::string method : {"PUT", "DELETE"}) {
    Answer a = Admin(method, "/integration_key/" + std::to_string(id), R"({"name":"again"})");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.body, Err("Integration key not found")) << method;
  }
}

TEST_P(SystemAPITest, StatsScope) {
  const std::string lines = NewKey(R"(["lines","channels"])").second;
  const std::string all = NewKey(R"(["*"])").second;
  const std::string stats = NewKey(R"(["stats"])").second;
  for (const std::string path : {"/dashboard", "/stats/history", "/stats/traffic", "/event"}) {
    Answer refused = V1(path, lines);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "{\"message\":\"This integration key lacks the \\u0027stats\\u0027 scope\"}") << path;
    EXPECT_EQ(V1(path, all).status, 200) << path;
    EXPECT_EQ(V1(path, stats).status, 200) << path;
    EXPECT_EQ(V1(path, "vek_unknown").status, 401) << path;
  }
}

// ---- webhook endpoints ----

TEST_P(SystemAPITest, WebhookStoreAndList) {
  testreceiver::Receiver rx;
  Answer empty = Admin("GET", "/webhook");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Len({"events"}), 17u);
  EXPECT_NE(empty.body.find("},\"events\":{\"*\":\"Everything\""), std::string::npos) << empty.body;

  Answer made = Admin("POST", "/webhook",
                      "{\"name\":\"n\",\"url\":\"" + rx.URL("/ok") + "\",\"events\":[\"channel.*\",\"channel.*\"]}");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.rfind("{\"message\":\"Webhook created successfully\",\"webhook\":{\"id\":", 0), 0u);
  const std::string secret = made.Text({"webhook", "plain_secret"});
  EXPECT_EQ(secret.rfind("whsec_", 0), 0u);
  EXPECT_NE(made.body.find("\"plain_secret\":\"" + secret + "\",\"events\":[\"channel.*\"],"), std::string::npos)
      << made.body;

  Answer list = Admin("GET", "/webhook");
  ASSERT_EQ(list.Data().size(), 1u);
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  EXPECT_EQ(list.Len({"events"}), 17u);

  for (const std::string url : {"ftp://127.0.0.1/x", "not a url"}) {
    Answer bad = Admin("POST", "/webhook", "{\"name\":\"n\",\"url\":\"" + url + "\",\"events\":[\"*\"]}");
    EXPECT_EQ(bad.status, 422) << url;
    EXPECT_NE(bad.At({"errors", "url"}), nullptr) << bad.body;
  }
  Answer no_events = Admin("POST", "/webhook", "{\"name\":\"n\",\"url\":\"" + rx.URL("/ok") + "\",\"events\":[]}");
  EXPECT_EQ(no_events.status, 422);
}

TEST_P(SystemAPITest, WebhookTestDeliveries) {
  testreceiver::Receiver rx;
  auto [ok_id, first_secret] = NewWebhook(rx.URL("/ok/a"));
  Answer rotated = Admin("POST", "/webhook/" + std::to_string(ok_id) + "/rotate-secret");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.body.rfind("{\"message\":\"Webhook secret rotated\",\"webhook\":{", 0), 0u);
  const std::string secret = rotated.Text({"webhook", "plain_secret"});
  ASSERT_NE(secret, first_secret);
  rx.SetSecret("/ok/a", secret);

  Answer delivered = Admin("POST", "/webhook/" + std::to_string(ok_id) + "/test");
  EXPECT_EQ(delivered.status, 200);
  EXPECT_EQ(delivered.body, Msg("Test delivered (HTTP 204)"));
  std::vector<testreceiver::Delivery> seen = rx.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok) << "signed with the rotated secret";
  EXPECT_EQ(seen[0].header.Get("X-VEK-Event"), "webhook.test");

  auto [bad_id, bad_secret] = NewWebhook(rx.URL("/status/500?len=3"));
  Answer failed = Admin("POST", "/webhook/" + std::to_string(bad_id) + "/test");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, Err("Delivery failed: HTTP 500 eee")) << failed.body;
  // The endpoint keeps what the delivery recorded.
  Answer list = Admin("GET", "/webhook");
  bool found = false;
  for (const Value& item : list.Data()) {
    if (item.Find("id") && *item.Find("id")->if_double() == bad_id) {
      found = true;
      EXPECT_EQ(*item.Find("last_error")->if_string(), "HTTP 500 eee");
      EXPECT_EQ(*item.Find("failures_count")->if_double(), 1);
      EXPECT_EQ(*item.Find("last_status")->if_double(), 500);
    }
  }
  EXPECT_TRUE(found);

  // An inactive endpoint that never delivered: nothing is sent, nothing recorded.
  auto [off_id, off_secret] = NewWebhook(rx.URL("/ok/off"));
  ASSERT_EQ(Admin("PUT", "/webhook/" + std::to_string(off_id), R"({"is_active":false})").status, 200);
  Answer quiet = Admin("POST", "/webhook/" + std::to_string(off_id) + "/test");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, Msg("Test delivered (HTTP )"));
  for (const testreceiver::Delivery& d : rx.Seen()) EXPECT_NE(d.path, "/ok/off");

  // Deleted endpoints are gone for every id route.
  ASSERT_EQ(Admin("DELETE", "/webhook/" + std::to_string(off_id)).body, Msg("Webhook deleted successfully"));
  for (const std::string route : {"/test", "/rotate-secret"}) {
    Answer gone = Admin("POST", "/webhook/" + std::to_string(off_id) + route);
    EXPECT_EQ(gone.status, 404) << route;
    EXPECT_EQ(gone.body, Err("Webhook endpoint not found")) << route;
  }
}

// ---- administrators ----

TEST_P(SystemAPITest, OwnPasswordKeepsThisRequestsToken) {
  const std::string other = Token(ada_);
  Answer a = Admin("PUT", "/user/" + std::to_string(ada_), R"({"password":"new-password-1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, Msg("User updated successfully"));
  EXPECT_EQ(Admin("GET", "/user").status, 200) << "this request's token survives";
  EXPECT_EQ(Send("GET", "/api/admin/user", other).status, 401);
  EXPECT_TRUE(models::CheckPassword("new-password-1", Stored(ada_).Password));
}

TEST_P(SystemAPITest, AnotherUsersPasswordRemovesAllTheirTokens) {
  const std::string b1 = Token(bob_), b2 = Token(bob_);
  ASSERT_EQ(Send("GET", "/api/admin/user", b1).status, 200);
  ASSERT_EQ(Admin("PUT", "/user/" + std::to_string(bob_), R"({"password":"new-password-2"})").status, 200);
  EXPECT_EQ(Send("GET", "/api/admin/user", b1).status, 401);
  EXPECT_EQ(Send("GET", "/api/admin/user", b2).status, 401);
  EXPECT_EQ(Admin("GET", "/user").status, 200);
}

TEST_P(SystemAPITest, EmptyPasswordChangesNothing) {
  const std::string b1 = Token(bob_);
  const std::string before = Stored(bob_).Password;
  for (const std::string body : {R"({"password":null})", R"({"password":""})", R"({"password":"   "})"}) {
    Answer a = Admin("PUT", "/user/" + std::to_string(bob_), body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
  }
  EXPECT_EQ(Stored(bob_).Password, before);
  EXPECT_EQ(Send("GET", "/api/admin/user", b1).status, 200);
}

TEST_P(SystemAPITest, UserValidation) {
  const std::string long_password(73, 'p');
  const std::string bob = std::to_string(bob_);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error_key;
  };
  const std::vector<Case> cases = {
      {"POST", "/user", R"({"name":"C","email":"c@example.com","password":")" + long_password + "\"}", 422,
       "password"},
      {"PUT", "/user/" + bob, R"({"password":")" + long_password + "\"}", 422, "password"},
      {"POST", "/user", R"({"name":"C","email":" BOB@Example.COM ","password":"password1"})", 422, "email"},
      {"PUT", "/user/" + std::to_string(ada_), R"({"email":"Bob@EXAMPLE.com"})", 422, "email"},
      // One's own address in other capitals is no clash.
      {"PUT", "/user/" + bob, R"({"email":"BOB@example.com"})", 200, ""},
      {"POST", "/user", R"({"name":"C","email":"not-an-address","password":"password1"})", 422, "email"},
      // The record is found before the input is looked at.
      {"PUT", "/user/999999", R"({"email":"x","password":"1"})", 404, ""},
      {"PUT", "/integration_key/999999", R"({"scopes":[]})", 404, ""},
      {"PUT", "/webhook/999999", R"({"url":"ftp://x"})", 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = Admin(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    if (!c.error_key.empty()) {
      EXPECT_NE(a.At({"errors", c.error_key}), nullptr) << a.body;
    }
  }
  Answer taken = Admin("POST", "/user", R"({"name":"C","email":"BOB@example.com","password":"password1"})");
  ASSERT_NE(taken.At({"errors", "email"}), nullptr);
  EXPECT_NE(taken.body.find("The email has already been taken."), std::string::npos) << taken.body;
  EXPECT_EQ(Admin("GET", "/user/999999").body, Err("User not found"));
  EXPECT_EQ(Admin("DELETE", "/user/999999").body, Err("User not found"));
}

TEST_P(SystemAPITest, UserStoreShowAndDelete) {
  Answer made = Admin("POST", "/user", R"({"name":"Cy","email":"  Cy@Example.COM ","password":"password1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, Msg("User created successfully"));
  Answer list = Admin("GET", "/user?search=cy");
  ASSERT_EQ(list.Data().size(), 1u) << list.body;
  const Value& cy = list.Data()[0];
  EXPECT_EQ(*cy.Find("email")->if_string(), "cy@example.com");
  EXPECT_EQ(*cy.Find("is_me")->if_bool(), false);
  EXPECT_EQ(*cy.Find("tokens_count")->if_double(), 0);
  EXPECT_EQ(list.body.find("password"), std::string::npos);
  EXPECT_EQ(list.body.find("remember"), std::string::npos);

  Answer self = Admin("GET", "/user/" + std::to_string(ada_));
  EXPECT_EQ(self.body.rfind("{\"id\":" + std::to_string(ada_) + ",\"name\":\"Ada\",\"email\":\"ada@example.com\","
                            "\"is_me\":true,\"created_at\":\"",
                            0),
            0u)
      << self.body;
  EXPECT_EQ(*Admin("GET", "/user/" + std::to_string(bob_)).At({"is_me"})->if_bool(), false);

  Answer own = Admin("DELETE", "/user/" + std::to_string(ada_));
  EXPECT_EQ(own.status, 422);
  EXPECT_EQ(own.body, Err("You cannot delete your own account"));
  Answer bob = Admin("DELETE", "/user/" + std::to_string(bob_));
  EXPECT_EQ(bob.body, Msg("User deleted successfully"));
  EXPECT_EQ(Admin("GET", "/user/" + std::to_string(bob_)).status, 404);
}

// ---- dashboard, statistics and the event log ----

TEST_P(SystemAPITest, StatsHistoryInput) {
  Result<std::optional<models::Channel>> ch = models::CreateChannel(
      app_->Q, models::Attrs().Set("name", "News").Set("slug", "news").Set("source_type", 1).Set("stream_key", "k"));
  ASSERT_TRUE(ch.ok() && ch->has_value());
  const std::string channel = std::to_string((*ch)->ID);

  Answer hour = Admin("GET", "/stats/history?hours=1");
  ASSERT_EQ(hour.status, 200) << hour.body;
  EXPECT_EQ(hour.Len({"points"}), 60u);
  EXPECT_EQ(hour.Int({"bucket_seconds"}), 60);
  EXPECT_EQ(hour.body.rfind("{\"from\":", 0), 0u);
  Answer day = Admin("GET", "/stats/history?channel_id=" + channel);
  EXPECT_EQ(day.status, 200);
  EXPECT_EQ(day.Len({"points"}), 48u);

  for (const std::string q : {"hours=0", "hours=200", "buckets=5", "channel_id=999999"}) {
    Answer bad = Admin("GET", "/stats/history?" + q);
    EXPECT_EQ(bad.status, 422) << q << " -> " << bad.body;
  }
  Answer traffic = Admin("GET", "/stats/traffic");
  EXPECT_EQ(traffic.body,
            "{\"today\":{\"ingress_bytes\":0,\"egress_bytes\":0},\"last_24h\":{\"ingress_bytes\":0,\"egress_bytes\":0},"
            "\"last_7d\":{\"ingress_bytes\":0,\"egress_bytes\":0}}");
}

TEST_P(SystemAPITest, EventList) {
  Result<std::optional<models::Channel>> ch = models::CreateChannel(
      app_->Q, models::Attrs().Set("name", "News").Set("slug", "news").Set("source_type", 1).Set("stream_key", "k"));
  ASSERT_TRUE(ch.ok() && ch->has_value());
  const int64_t channel = (*ch)->ID;
  for (int i = 0; i < 35; ++i) {
    models::Attrs a;
    a.Set("level", 1 + i % 4).Set("type", "t." + std::to_string(i)).Set("message", "m");
    if (i % 2 == 0) a.Set("channel_id", channel);
    a.Set("created_at", std::string("2026-01-01 00:00:") + (i < 10 ? "0" : "") + std::to_string(i));
    ASSERT_TRUE(models::CreateEvent(app_->Q, a).ok());
  }
  Answer page = Admin("GET", "/event");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Data().size(), 30u) << "the event log pages by 30";
  EXPECT_EQ(page.Int({"meta", "per_page"}), 30);
  EXPECT_EQ(*page.Data()[0].Find("type")->if_string(), "t.34") << "newest first";
  EXPECT_EQ(*page.Data()[0].Find("channel_name")->if_string(), "News");
  EXPECT_TRUE(page.Data()[1].Find("channel_name")->is_null());

  Answer warn = Admin("GET", "/event?min_level=3&per_page=100");
  ASSERT_EQ(warn.status, 200);
  EXPECT_EQ(warn.Data().size(), 17u);
  for (const Value& e : warn.Data()) EXPECT_GE(*e.Find("level")->if_double(), 3);

  Answer one = Admin("GET", "/event?channel_id=" + std::to_string(channel) + "&per_page=100");
  EXPECT_EQ(one.Data().size(), 18u);
  Answer none = Admin("GET", "/event?channel_id=999999");
  EXPECT_EQ(none.status, 200) << "an unknown channel is no error here";
  EXPECT_EQ(none.Data().size(), 0u);
  EXPECT_EQ(Admin("GET", "/event?min_level=5").status, 422);
}

TEST_P(SystemAPITest, DashboardWhileMediaMtxIsDown) {
  mediamtx_.reset();
  Answer a = Admin("GET", "/dashboard");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.rfind("{\"server\":{\"reachable\":false,\"version\":null,\"error\":\"", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(",\"channels\":{\"total\":0,\"enabled\":0,\"online\":0},\"viewers\":0,"), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("\"traffic\":{\"today\":"), std::string::npos) << a.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, SystemAPITest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
