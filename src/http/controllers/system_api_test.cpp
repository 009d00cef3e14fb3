// The system handlers of both APIs over real HTTP on loopback, on both
// dialects: integration keys and "/api/v1/me" with the scope groups,
// webhook endpoints with test deliveries to a loopback receiver,
// administrators with their tokens, and the dashboard, statistics and event
// log. Every request is a new connection.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "app/testapp.h"
#include "base/json_read.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/controllers/testapi.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/event.h"
#include "models/user.h"
#include "config/config.h"
#include "modules/serverupdate/module.h"
#include "standalone/environment.h"
#include "modules/integration/testreceiver.h"
#include "testing/ok.h"

namespace vekplane::http::controllers {
namespace {

// The fixture's answer with its body read as JSON (maps, doubles); null when
// it is not JSON.
struct Answer : testapi::Answer {
  // Parsed body; left null when the body is not JSON, so each lookup below falls through to its
  // placeholder.
  Value json;

  // Walks the keys from the root, returning nullptr at the first one missing, e.g.
  // At({"key","id"}) on a body without "key".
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
    // JSON numbers are read as doubles and truncated to integers; -1 means missing or not a
    // number.
    return v && v->if_double() ? static_cast<int64_t>(*v->if_double()) : -1;
  }
  // Counts list elements or map keys, and gives 0 for anything else, so the number of scopes or
  // events offered can be checked.
  size_t Len(std::initializer_list<std::string_view> path) const {
    const Value* v = At(path);
    if (v == nullptr) return 0;
    if (v->if_list()) return v->if_list()->size();
    if (v->if_map()) return v->if_map()->size();
    return 0;
  }
  const List& Data() const {
    // A function-local static lets the method return a reference even when there is no "data"
    // list.
    static const List kEmpty;
    const Value* v = At({"data"});
    return v && v->if_list() ? *v->if_list() : kEmpty;
  }
};

// A success message as the API writes it, compact; errors are pretty-printed, hence the separate
// Err.
std::string Msg(const std::string& text) { return "{\"message\":\"" + text + "\"}"; }
// An error's body, as the error renderer writes it.
std::string Err(const std::string& text) { return "{\n    \"message\": \"" + text + "\"\n}"; }

// Ada is the fixture's administrator; Bob a second user. The MediaMTX API is
// a stand-in of this suite's own, which a test can take away.
class SystemAPITest : public testapi::ApiTest {
 protected:
  SystemAPITest() {
    // Every test starts with the media server present; a test drops it by resetting mediamtx_.
    mediamtx_->SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
    Extra("MEDIAMTX_API_URL", mediamtx_->URL());
    Extra("MEDIAMTX_TIMEOUT", "2");
    Extra("STREAM_PUBLIC_URL", "https://tv.example/");
    // The version that /api/v1/me is expected to report.
    Extra("APP_VERSION", "3.1.4");
    Extra("CACHE_STORE", "database");
  }
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base setup leaves no admin or token to read, so setup stops there.
    if (HasFatalFailure()) return;
    ada_ = admin_.ID;
    ada_token_ = token_;
    // Bob exists in every test, so the user list starts with two entries (Ada and Bob).
    bob_ = NewUser("Bob", "bob@example.com");
  }

  int64_t NewUser(const std::string& name, const std::string& email, const std::string& password = "password1") {
    Result<std::string> hash = models::HashPassword(password);
    EXPECT_TRUE(hash.ok());
    models::Attrs a;
    // A failed hash is already recorded by EXPECT_TRUE; the empty string only keeps the test
    // going.
    a.Set("name", name).Set("email", email).Set("password", hash.ok() ? *hash : "");
    Result<std::optional<models::User>> u = models::CreateUser(app_->Q, a);
    EXPECT_TRUE(u.ok() && u->has_value());
    // 0 signals a failed creation to the caller; the failure itself is already recorded.
    return u.ok() && u->has_value() ? (*u)->ID : 0;
  }
  std::string Token(int64_t user_id) {
    // Only the ID is filled in, which is all CreateToken is given here to tie the token to its
    // user.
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

  // A JSON request with this bearer token ("" sends none).
  Answer Call(const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = "") {
    Answer a;
    // The fixture's raw answer is copied into the base part, then the body is parsed once for the
    // helpers.
    static_cast<testapi::Answer&>(a) = JSON(method, target, token, body);
    Result<Value> v = base::ReadJSON(a.body);
    if (v.ok()) a.json = *v;
    return a;
  }
  // As Ada, below /api/admin.
  Answer AdminAt(const std::string& method, const std::string& target, const std::string& body = "") {
    // Every admin call carries Ada's token from setup.
    return Call(method, "/api/admin" + target, ada_token_, body);
  }
  Answer V1(const std::string& target, const std::string& key) { return Call("GET", "/api/v1" + target, key); }

  // A new integration key with the scopes (a JSON list): its id and token.
  std::pair<int64_t, std::string> NewKey(const std::string& scopes_json) {
    Answer a = AdminAt("POST", "/integration_key", "{\"name\":\"k\",\"scopes\":" + scopes_json + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return {a.Int({"key", "id"}), a.Text({"key", "plain_token"})};
  }
  // A new webhook endpoint for the URL, listening to everything.
  std::pair<int64_t, std::string> NewWebhook(const std::string& url) {
    // The "*" event list subscribes the endpoint to every event.
    Answer a = AdminAt("POST", "/webhook", "{\"name\":\"w\",\"url\":\"" + url + "\",\"events\":[\"*\"]}");
    EXPECT_EQ(a.status, 201) << a.body;
    return {a.Int({"webhook", "id"}), a.Text({"webhook", "plain_secret"})};
  }

  // Owned through a unique_ptr so that a test can destroy it and leave MEDIAMTX_API_URL pointing
  // at nothing.
  std::unique_ptr<fakes::FakeMediaMtx> mediamtx_ = std::make_unique<fakes::FakeMediaMtx>();
  int64_t ada_ = 0, bob_ = 0;
  std::string ada_token_;
};

// ---- integration keys and the integration API ----

TEST_P(SystemAPITest, KeyStoreShowsThePlainTokenOnce) {
  // The index also lists the scopes that can be granted (seven), placed after the pagination meta.
  Answer empty = AdminAt("GET", "/integration_key");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Data().size(), 0u);
  EXPECT_EQ(empty.Len({"scopes"}), 7u);
  EXPECT_NE(empty.body.find("},\"scopes\":{\"*\":\"Everything\",\"channels\":"), std::string::npos)
      << "scopes comes after meta: " << empty.body;

  // The name is trimmed and the repeated "lines" scope is stored once, giving ["lines","stats"].
  Answer made = AdminAt("POST", "/integration_key", R"({"name":"  CRM  ","scopes":["lines","lines","stats"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.rfind("{\"message\":\"Integration key created successfully\",\"key\":{\"id\":", 0), 0u)
      << made.body;
  const std::string token = made.Text({"key", "plain_token"});
  const std::string prefix = made.Text({"key", "token_prefix"});
  // The plain token begins with its stored prefix, which is what the list shows later in its
  // place.
  EXPECT_EQ(token.rfind("vek_", 0), 0u);
  EXPECT_EQ(token.rfind(prefix, 0), 0u);
  EXPECT_NE(made.body.find("\"token_prefix\":\"" + prefix + "\",\"plain_token\":\"" + token +
                           "\",\"scopes\":[\"lines\",\"stats\"],"),
            std::string::npos)
      << made.body;
  EXPECT_EQ(made.Text({"key", "name"}), "CRM");

  Answer list = AdminAt("GET", "/integration_key");
  ASSERT_EQ(list.Data().size(), 1u);
  // After creation neither the field nor the token value appears anywhere in the list.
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
    // Empty when no error is expected; otherwise the key under "errors", e.g. "scopes.1" for the
    // second element of the list.
    std::string error_key;  // the errors key expected on 422
  };
  // A bad element is reported by its index, while an empty or missing list is reported on "scopes"
  // itself.
  const std::vector<Case> cases = {
      {R"({"name":"a","scopes":["channels","nope"]})", 422, "scopes.1"},
      {R"({"name":"a","scopes":["nope"]})", 422, "scopes.0"},
      {R"({"name":"a","scopes":[]})", 422, "scopes"},
      {R"({"name":"a"})", 422, "scopes"},
      {R"({"scopes":["*"]})", 422, "name"},
      {R"({"name":"a","scopes":["*"]})", 201, ""},
  };
  for (const Case& c : cases) {
    Answer a = AdminAt("POST", "/integration_key", c.body);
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
  // Deactivating refuses the key in the same way as a revoked one, but keeps it in the list and
  // can be undone.
  ASSERT_EQ(AdminAt("PUT", "/integration_key/" + std::to_string(id), R"({"is_active":false})").status, 200);
  EXPECT_EQ(V1("/me", token).body, refused);
  EXPECT_EQ(V1("/me", token).status, 401);
  Answer listed = AdminAt("GET", "/integration_key");
  ASSERT_EQ(listed.Data().size(), 1u) << "an inactive key stays in the list";
  ASSERT_EQ(AdminAt("PUT", "/integration_key/" + std::to_string(id), R"({"is_active":true})").status, 200);
  EXPECT_EQ(V1("/me", token).status, 200);

  Answer revoked = AdminAt("DELETE", "/integration_key/" + std::to_string(id));
  EXPECT_EQ(revoked.body, Msg("Integration key revoked successfully"));
  EXPECT_EQ(V1("/me", token).status, 401);
  EXPECT_EQ(V1("/me", token).body, refused);
  EXPECT_EQ(AdminAt("GET", "/integration_key").Data().size(), 0u);
  // Once revoked the key is gone for every id route, with a 404 and the "not found" message.
  for (const std::string method : {"PUT", "DELETE"}) {
    Answer a = AdminAt(method, "/integration_key/" + std::to_string(id), R"({"name":"again"})");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.body, Err("Integration key not found")) << method;
  }
}

TEST_P(SystemAPITest, StatsScope) {
  const std::string lines = NewKey(R"(["lines","channels"])").second;
  const std::string all = NewKey(R"(["*"])").second;
  const std::string stats = NewKey(R"(["stats"])").second;
  // Every overview route needs "stats" (or "*"): a valid key without it gets 403 and an unknown
  // key 401.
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
  Answer empty = AdminAt("GET", "/webhook");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Seventeen event names can be chosen, listed after the meta.
  EXPECT_EQ(empty.Len({"events"}), 17u);
  EXPECT_NE(empty.body.find("},\"events\":{\"*\":\"Everything\""), std::string::npos) << empty.body;

  Answer made = AdminAt("POST", "/webhook",
                      "{\"name\":\"n\",\"url\":\"" + rx.URL("/ok") + "\",\"events\":[\"channel.*\",\"channel.*\"]}");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.rfind("{\"message\":\"Webhook created successfully\",\"webhook\":{\"id\":", 0), 0u);
  const std::string secret = made.Text({"webhook", "plain_secret"});
  EXPECT_EQ(secret.rfind("whsec_", 0), 0u);
  EXPECT_NE(made.body.find("\"plain_secret\":\"" + secret + "\",\"events\":[\"channel.*\"],"), std::string::npos)
      << made.body;

  Answer list = AdminAt("GET", "/webhook");
  ASSERT_EQ(list.Data().size(), 1u);
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  // Neither the plain secret nor any field containing "secret" appears in the list.
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  EXPECT_EQ(list.Len({"events"}), 17u);

  // Only a well-formed http(s) URL is accepted, and a webhook needs at least one event.
  for (const std::string url : {"ftp://127.0.0.1/x", "not a url"}) {
    Answer bad = AdminAt("POST", "/webhook", "{\"name\":\"n\",\"url\":\"" + url + "\",\"events\":[\"*\"]}");
    EXPECT_EQ(bad.status, 422) << url;
    EXPECT_NE(bad.At({"errors", "url"}), nullptr) << bad.body;
  }
  Answer no_events = AdminAt("POST", "/webhook", "{\"name\":\"n\",\"url\":\"" + rx.URL("/ok") + "\",\"events\":[]}");
  EXPECT_EQ(no_events.status, 422);
}

TEST_P(SystemAPITest, WebhookTestDeliveries) {
  testreceiver::Receiver rx;
  auto [ok_id, first_secret] = NewWebhook(rx.URL("/ok/a"));
  // Rotation issues a new secret, which must differ from the first one; the receiver is told the
  // new one so that it can check the signature.
  Answer rotated = AdminAt("POST", "/webhook/" + std::to_string(ok_id) + "/rotate-secret");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.body.rfind("{\"message\":\"Webhook secret rotated\",\"webhook\":{", 0), 0u);
  const std::string secret = rotated.Text({"webhook", "plain_secret"});
  ASSERT_NE(secret, first_secret);
  rx.SetSecret("/ok/a", secret);

  Answer delivered = AdminAt("POST", "/webhook/" + std::to_string(ok_id) + "/test");
  EXPECT_EQ(delivered.status, 200);
  EXPECT_EQ(delivered.body, Msg("Test delivered (HTTP 204)"));
  std::vector<testreceiver::Delivery> seen = rx.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok) << "signed with the rotated secret";
  EXPECT_EQ(seen[0].header.Get("X-VEK-Event"), "webhook.test");

  // The receiver answers 500 with a three-byte body "eee", which appears in both the error and the
  // recorded last_error.
  auto [bad_id, bad_secret] = NewWebhook(rx.URL("/status/500?len=3"));
  Answer failed = AdminAt("POST", "/webhook/" + std::to_string(bad_id) + "/test");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, Err("Delivery failed: HTTP 500 eee")) << failed.body;
  // The endpoint keeps what the delivery recorded.
  Answer list = AdminAt("GET", "/webhook");
  bool found = false;
  for (const Value& item : list.Data()) {
    // Only the failing endpoint's row is checked; the test fails if it is absent.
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
  ASSERT_EQ(AdminAt("PUT", "/webhook/" + std::to_string(off_id), R"({"is_active":false})").status, 200);
  Answer quiet = AdminAt("POST", "/webhook/" + std::to_string(off_id) + "/test");
  // An inactive endpoint sends nothing and still answers 200, with an empty status in the message.
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, Msg("Test delivered (HTTP )"));
  for (const testreceiver::Delivery& d : rx.Seen()) EXPECT_NE(d.path, "/ok/off");

  // Deleted endpoints are gone for every id route.
  ASSERT_EQ(AdminAt("DELETE", "/webhook/" + std::to_string(off_id)).body, Msg("Webhook deleted successfully"));
  // After deletion both action routes answer 404.
  for (const std::string route : {"/test", "/rotate-secret"}) {
    Answer gone = AdminAt("POST", "/webhook/" + std::to_string(off_id) + route);
    EXPECT_EQ(gone.status, 404) << route;
    EXPECT_EQ(gone.body, Err("Webhook endpoint not found")) << route;
  }
}

// ---- administrators ----

TEST_P(SystemAPITest, OwnPasswordKeepsThisRequestsToken) {
  // A second token of Ada's, which her own password change is expected to revoke.
  const std::string other = Token(ada_);
  Answer a = AdminAt("PUT", "/user/" + std::to_string(ada_), R"({"password":"new-password-1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, Msg("User updated successfully"));
  // The token used for the change keeps working, so the administrator is not logged out by her own
  // change.
  EXPECT_EQ(AdminAt("GET", "/user").status, 200) << "this request's token survives";
  EXPECT_EQ(Call("GET", "/api/admin/user", other).status, 401);
  EXPECT_TRUE(models::CheckPassword("new-password-1", Stored(ada_).Password));
}

TEST_P(SystemAPITest, AnotherUsersPasswordRemovesAllTheirTokens) {
  // Changing someone else's password revokes every one of their tokens.
  const std::string b1 = Token(bob_), b2 = Token(bob_);
  ASSERT_EQ(Call("GET", "/api/admin/user", b1).status, 200);
  ASSERT_EQ(AdminAt("PUT", "/user/" + std::to_string(bob_), R"({"password":"new-password-2"})").status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/user", b1).status, 401);
  EXPECT_EQ(Call("GET", "/api/admin/user", b2).status, 401);
  EXPECT_EQ(AdminAt("GET", "/user").status, 200);
}

TEST_P(SystemAPITest, EmptyPasswordChangesNothing) {
  const std::string b1 = Token(bob_);
  const std::string before = Stored(bob_).Password;
  // Null, empty and blank passwords are all accepted and ignored: the hash and the tokens stay as
  // they were.
  for (const std::string body : {R"({"password":null})", R"({"password":""})", R"({"password":"   "})"}) {
    Answer a = AdminAt("PUT", "/user/" + std::to_string(bob_), body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
  }
  EXPECT_EQ(Stored(bob_).Password, before);
  EXPECT_EQ(Call("GET", "/api/admin/user", b1).status, 200);
}

TEST_P(SystemAPITest, UserValidation) {
  // 73 characters, one more than the test expects the password rule to accept.
  const std::string long_password(73, 'p');
  const std::string bob = std::to_string(bob_);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error_key;
  };
  // Email addresses are compared trimmed and case-insensitively, except against one's own record;
  // an unknown id is 404 even when the body is invalid too.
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
    Answer a = AdminAt(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    if (!c.error_key.empty()) {
      EXPECT_NE(a.At({"errors", c.error_key}), nullptr) << a.body;
    }
  }
  Answer taken = AdminAt("POST", "/user", R"({"name":"C","email":"BOB@example.com","password":"password1"})");
  ASSERT_NE(taken.At({"errors", "email"}), nullptr);
  EXPECT_NE(taken.body.find("The email has already been taken."), std::string::npos) << taken.body;
  EXPECT_EQ(AdminAt("GET", "/user/999999").body, Err("User not found"));
  EXPECT_EQ(AdminAt("DELETE", "/user/999999").body, Err("User not found"));
}

TEST_P(SystemAPITest, UserStoreShowAndDelete) {
  // The address is stored trimmed and in lower case, as the search result shows.
  Answer made = AdminAt("POST", "/user", R"({"name":"Cy","email":"  Cy@Example.COM ","password":"password1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, Msg("User created successfully"));
  Answer list = AdminAt("GET", "/user?search=cy");
  ASSERT_EQ(list.Data().size(), 1u) << list.body;
  const Value& cy = list.Data()[0];
  EXPECT_EQ(*cy.Find("email")->if_string(), "cy@example.com");
  EXPECT_EQ(*cy.Find("is_me")->if_bool(), false);
  EXPECT_EQ(*cy.Find("tokens_count")->if_double(), 0);
  // Neither the password hash nor any "remember" field is exposed.
  EXPECT_EQ(list.body.find("password"), std::string::npos);
  EXPECT_EQ(list.body.find("remember"), std::string::npos);

  Answer self = AdminAt("GET", "/user/" + std::to_string(ada_));
  EXPECT_EQ(self.body.rfind("{\"id\":" + std::to_string(ada_) + ",\"name\":\"Ada\",\"email\":\"ada@example.com\","
                            "\"is_me\":true,\"created_at\":\"",
                            0),
            0u)
      << self.body;
  EXPECT_EQ(*AdminAt("GET", "/user/" + std::to_string(bob_)).At({"is_me"})->if_bool(), false);

  // Deleting one's own account is refused, while another user's is deleted.
  Answer own = AdminAt("DELETE", "/user/" + std::to_string(ada_));
  EXPECT_EQ(own.status, 422);
  EXPECT_EQ(own.body, Err("You cannot delete your own account"));
  Answer bob = AdminAt("DELETE", "/user/" + std::to_string(bob_));
  EXPECT_EQ(bob.body, Msg("User deleted successfully"));
  EXPECT_EQ(AdminAt("GET", "/user/" + std::to_string(bob_)).status, 404);
}

// ---- dashboard, statistics and the event log ----

TEST_P(SystemAPITest, StatsHistoryInput) {
  // A real channel, so that filtering by channel_id has an existing id to accept.
  Result<std::optional<models::Channel>> ch = models::CreateChannel(
      app_->Q, models::Attrs().Set("name", "News").Set("slug", "news").Set("source_type", 1).Set("stream_key", "k"));
  ASSERT_TRUE(ch.ok() && ch->has_value());
  const std::string channel = std::to_string((*ch)->ID);

  Answer hour = AdminAt("GET", "/stats/history?hours=1");
  ASSERT_EQ(hour.status, 200) << hour.body;
  // One hour gives 60 points of 60 seconds each; without hours the history has 48 points.
  EXPECT_EQ(hour.Len({"points"}), 60u);
  EXPECT_EQ(hour.Int({"bucket_seconds"}), 60);
  EXPECT_EQ(hour.body.rfind("{\"from\":", 0), 0u);
  Answer day = AdminAt("GET", "/stats/history?channel_id=" + channel);
  EXPECT_EQ(day.status, 200);
  EXPECT_EQ(day.Len({"points"}), 48u);

  // Out-of-range hours, a bucket count and an unknown channel are all refused with 422.
  for (const std::string q : {"hours=0", "hours=200", "buckets=5", "channel_id=999999"}) {
    Answer bad = AdminAt("GET", "/stats/history?" + q);
    EXPECT_EQ(bad.status, 422) << q << " -> " << bad.body;
  }
  Answer traffic = AdminAt("GET", "/stats/traffic");
  // With no samples, every traffic period reports zero bytes.
  EXPECT_EQ(traffic.body,
            "{\"today\":{\"ingress_bytes\":0,\"egress_bytes\":0},\"last_24h\":{\"ingress_bytes\":0,\"egress_bytes\":0},"
            "\"last_7d\":{\"ingress_bytes\":0,\"egress_bytes\":0}}");
}

TEST_P(SystemAPITest, EventList) {
  Result<std::optional<models::Channel>> ch = models::CreateChannel(
      app_->Q, models::Attrs().Set("name", "News").Set("slug", "news").Set("source_type", 1).Set("stream_key", "k"));
  ASSERT_TRUE(ch.ok() && ch->has_value());
  const int64_t channel = (*ch)->ID;
  // 35 events at levels 1 to 4 in turn, the even ones tied to the channel; created_at is
  // zero-padded so i=7 gives "00:00:07" and the order by time matches i.
  for (int i = 0; i < 35; ++i) {
    models::Attrs a;
    a.Set("level", 1 + i % 4).Set("type", "t." + std::to_string(i)).Set("message", "m");
    if (i % 2 == 0) a.Set("channel_id", channel);
    a.Set("created_at", std::string("2026-01-01 00:00:") + (i < 10 ? "0" : "") + std::to_string(i));
    ASSERT_TRUE(models::CreateEvent(app_->Q, a).ok());
  }
  Answer page = AdminAt("GET", "/event");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Data().size(), 30u) << "the event log pages by 30";
  EXPECT_EQ(page.Int({"meta", "per_page"}), 30);
  // Newest first: t.34 is even and so names the channel, while t.33 has none and gives null.
  EXPECT_EQ(*page.Data()[0].Find("type")->if_string(), "t.34") << "newest first";
  EXPECT_EQ(*page.Data()[0].Find("channel_name")->if_string(), "News");
  EXPECT_TRUE(page.Data()[1].Find("channel_name")->is_null());

  Answer warn = AdminAt("GET", "/event?min_level=3&per_page=100");
  ASSERT_EQ(warn.status, 200);
  // Levels 3 and 4 are the i with i%4 equal to 2 or 3: 9 plus 8 makes 17.
  EXPECT_EQ(warn.Data().size(), 17u);
  for (const Value& e : warn.Data()) EXPECT_GE(*e.Find("level")->if_double(), 3);

  Answer one = AdminAt("GET", "/event?channel_id=" + std::to_string(channel) + "&per_page=100");
  // The even i from 0 to 34 are 18 events.
  EXPECT_EQ(one.Data().size(), 18u);
  Answer none = AdminAt("GET", "/event?channel_id=999999");
  EXPECT_EQ(none.status, 200) << "an unknown channel is no error here";
  EXPECT_EQ(none.Data().size(), 0u);
  // 5 is above the highest level, so the filter is refused.
  EXPECT_EQ(AdminAt("GET", "/event?min_level=5").status, 422);
}

TEST_P(SystemAPITest, DashboardWhileMediaMtxIsDown) {
  // With the fake media server gone, the dashboard still answers 200 and reports it as
  // unreachable.
  mediamtx_.reset();
  Answer a = AdminAt("GET", "/dashboard");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.rfind("{\"server\":{\"reachable\":false,\"version\":null,\"error\":\"", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(",\"channels\":{\"total\":0,\"enabled\":0,\"online\":0},\"viewers\":0,"), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("\"traffic\":{\"today\":"), std::string::npos) << a.body;
}

// ---- the server, server updates and settings ----

// A listener on every interface, as another program holding a port has it;
// `ok` is false when the port is held already (by someone else).
class HeldPort {
 public:
  // Port 0 lets the system choose a free port; getsockname then reads back the port actually
  // bound, so port() is right in both cases.
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding on every interface makes the socket collide with any probe of the same port,
    // whichever address it uses.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // ok_ is false if either bind or listen fails, e.g. when port 80 is held elsewhere or needs
    // privileges.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// An environment variable set for one scope (the handlers read it live).
class ScopedEnv {
 public:
  // The earlier value is saved so the destructor can restore it; a null value unsets the variable
  // for the scope.
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(key);
    } else {
      ::setenv(key, value, 1);
    }
  }
  ~ScopedEnv() {
    // The variable is unset again if it had no value before.
    if (old_) {
      ::setenv(key_, old_->c_str(), 1);
    } else {
      ::unsetenv(key_);
    }
  }

 private:
  // Only the pointer is kept, so the key must outlive the object; the call sites pass string
  // literals.
  const char* key_;
  std::optional<std::string> old_;
};

// The attributes of a 422 answer's "errors", in order.
std::vector<std::string> ErrorKeys(const Answer& a) {
  // Keys are read in the order the parsed map holds them; the tests compare against a single key,
  // so the order does not matter there.
  std::vector<std::string> keys;
  const Value* e = a.At({"errors"});
  if (e != nullptr && e->if_map() != nullptr) {
    for (const auto& [k, v] : *e->if_map()) keys.push_back(k);
  }
  return keys;
}
std::string FirstError(const Answer& a, std::string_view field) {
  const Value* e = a.At({"errors"});
  const Value* list = e ? e->Find(field) : nullptr;
  if (list == nullptr || list->if_list() == nullptr || list->if_list()->empty()) return "<none>";
  const std::string* s = list->if_list()->front().if_string();
  return s ? *s : "<none>";
}

TEST_P(SystemAPITest, ServerStatusResourcesAndSyncOnBothAPIs) {
  auto [key_id, stats_key] = NewKey(R"(["stats"])");
  (void)key_id;
  auto [other_id, lines_key] = NewKey(R"(["lines"])");
  (void)other_id;
  // The same checks run on the admin API and on the integration API with a "stats" key.
  for (const std::string& who : {std::string("admin"), std::string("v1")}) {
    SCOPED_TRACE(who);
    Answer status = who == "admin" ? AdminAt("GET", "/server/status") : V1("/server/status", stats_key);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body.rfind("{\"reachable\":true,\"version\":", 0), 0u) << status.body;
    EXPECT_NE(status.body.find(",\"error\":null,\"paths\":["), std::string::npos) << status.body;
    Answer res = who == "admin" ? AdminAt("GET", "/server/resources") : V1("/server/resources", stats_key);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(res.json.if_map() != nullptr) << res.body;
  }
  // A key without "stats" is refused, and sync does not exist on the integration API at all (404).
  EXPECT_EQ(V1("/server/status", lines_key).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/server/sync", stats_key).status, 404);

  Answer sync = AdminAt("POST", "/server/sync");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.body.rfind("{\"message\":\"Channels synced successfully\",\"paths\":{", 0), 0u) << sync.body;

  // Without the media server, sync fails with 502 while the status still answers 200.
  mediamtx_.reset();
  Answer down = AdminAt("POST", "/server/sync");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.Text({"message"}).rfind("MediaMTX is not reachable: ", 0), 0u) << down.body;
  Answer status = AdminAt("GET", "/server/status");
  EXPECT_EQ(status.status, 200) << "an unreachable media server is part of the status";
}

TEST_P(SystemAPITest, RestartOnlyOnAStandaloneServer) {
  // The fixture installs no restart hook, so this is the non-standalone case.
  Answer refused = AdminAt("POST", "/server/restart");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, Err("Restart is only available on a standalone server"));

  std::atomic<int> asked{0};
  std::atomic<int64_t> after_ms{0};
  // The hook captures locals by reference, so it is cleared at the end before those locals go out
  // of scope.
  k_->RequestRestart = [&](std::chrono::milliseconds after) {
    after_ms = after.count();
    ++asked;
  };
  Answer first = AdminAt("POST", "/server/restart");
  Answer second = AdminAt("POST", "/server/restart");
  EXPECT_EQ(first.body, Msg("Restarting: the panel is back in a few seconds"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(after_ms.load(), 500) << "the answer leaves before the restart";
  // Both requests reach the hook; merging repeated restarts is left to the hook.
  EXPECT_EQ(asked.load(), 2) << "each request asks the hook once; the hook keeps one";
  k_->RequestRestart = nullptr;
}

TEST_P(SystemAPITest, ResetNeedsThePassword) {
  Answer wrong = AdminAt("POST", "/server/reset", R"({"password":"not it"})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(FirstError(wrong, "password"), "The password is incorrect.");
  // A wrong password removes nothing: Ada and Bob are still listed.
  EXPECT_EQ(AdminAt("GET", "/user").Data().size(), 2u) << "nothing was removed";
  EXPECT_EQ(AdminAt("POST", "/server/reset", "{}").status, 422);

  // The fixture's real password, so the reset goes ahead.
  Answer reset = AdminAt("POST", "/server/reset", "{\"password\":\"" + std::string(kAdminPassword) + "\"}");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, "{\"message\":\"The panel was reset\",\"redirect\":\"\\/install\"}");
  // Ada's token was deleted along with the administrators.
  EXPECT_EQ(AdminAt("GET", "/user").status, 401) << "the administrators went with the panel";
}

TEST_P(SystemAPITest, ServerUpdatesListShowAcceptReject) {
  namespace su = modules::serverupdate;
  // Three offered updates, r1 to r3 with versions 4.0.1 to 4.0.3, stored through the same sync
  // path that the remote feed uses.
  std::vector<su::RemoteUpdateData> offered(3);
  for (size_t i = 0; i < offered.size(); ++i) {
    offered[i].RemoteID = "r" + std::to_string(i + 1);
    offered[i].Version = "4.0." + std::to_string(i + 1);
    offered[i].DownloadURL = "https://releases.example/" + offered[i].Version;
  }
  ASSERT_OK(k_->ServerUpdates->SyncServerUpdates.Execute(offered));

  Answer list = AdminAt("GET", "/server_update?per_page=2");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Data().size(), 2u);
  // Two rows on the page and a total of three: paging limits the rows but not the count.
  EXPECT_EQ(list.Int({"meta", "total"}), 3);
  EXPECT_EQ(AdminAt("GET", "/server_update?search=4.0.2").Data().size(), 1u);
  EXPECT_EQ(AdminAt("GET", "/server_update?status=9").status, 422);
  const List all = AdminAt("GET", "/server_update").Data();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, int64_t> ids;
  // Ids are looked up by version, because the list order is not what this test checks.
  for (const Value& u : all) ids[*u.Find("version")->if_string()] = static_cast<int64_t>(*u.Find("id")->if_double());

  EXPECT_EQ(AdminAt("GET", "/server_update/999999").body, Err("Update not found"));
  EXPECT_EQ(AdminAt("POST", "/server_update/999999/accept").status, 404);

  // No updater command and no self-update: the request is left for the host.
  const std::string first = "/server_update/" + std::to_string(ids["4.0.1"]);
  Answer accepted = AdminAt("POST", first + "/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // With neither an updater command nor a self-updater, accepting leaves status 2, waiting for the
  // updater.
  EXPECT_EQ(accepted.body, "{\"message\":\"Update 4.0.1: Accepted \\u00b7 waiting for the updater\",\"status\":2}");
  Answer again = AdminAt("POST", first + "/accept");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.Text({"message"}), "This update has already been accepted · waiting for the updater");
  Answer shown = AdminAt("GET", first);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.Text({"decided_by", "name"}), "Ada");
  EXPECT_EQ(shown.Int({"status"}), 2);

  const std::string second = "/server_update/" + std::to_string(ids["4.0.2"]);
  EXPECT_EQ(AdminAt("POST", second + "/reject").body, Msg("Update rejected"));
  EXPECT_EQ(AdminAt("POST", second + "/reject").Text({"message"}), "This update has already been rejected");
  // A rejected update cannot be accepted afterwards.
  EXPECT_EQ(AdminAt("POST", second + "/accept").status, 422);
  EXPECT_EQ(AdminAt("GET", second).Text({"log"}), "Rejected by Ada");

  // A failing applier answers 200 with its outcome.
  k_->ServerUpdates->SelfUpdate = [](const std::string&, const std::string&) {
    return std::make_pair(std::string("downloading"), Error("checksum mismatch"));
  };
  Answer failed = AdminAt("POST", "/server_update/" + std::to_string(ids["4.0.3"]) + "/accept");
  EXPECT_EQ(failed.body, "{\"message\":\"Update 4.0.3: Failed\",\"status\":5}");
  // Cleared so the remaining checks see no applier; afterwards every update has been decided, so
  // none is left at status 1.
  k_->ServerUpdates->SelfUpdate = nullptr;
  EXPECT_EQ(AdminAt("GET", "/server_update?status=1").Data().size(), 0u);
}

TEST_P(SystemAPITest, SettingsOutsideStandaloneStoreWithoutPortChecks) {
  // A held port and an IP address over HTTPS are both accepted here, because no restart hook means
  // no port checks.
  HeldPort held;
  Answer saved = AdminAt("PUT", "/setting",
                       R"({"https_enabled":true,"public_url":"http://10.1.2.3:1996","http_port":)" + held.port() + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, Msg("Settings saved successfully"));
  Answer shown = AdminAt("GET", "/setting");
  EXPECT_EQ(shown.Text({"public_url"}), "http://10.1.2.3:1996");
  // Port 0 is refused by input validation, which applies everywhere.
  EXPECT_EQ(AdminAt("PUT", "/setting", R"({"http_port":0})").status, 422);
}

TEST_P(SystemAPITest, StandaloneSettingChecksInOrderAndStoreNothing) {
  // A no-op restart hook is enough to make the handler treat this as a standalone server.
  k_->RequestRestart = [](std::chrono::milliseconds) {};
  // HTTPS_ENABLED unset, so ports 80 and 443 are probed.
  ScopedEnv no_https("HTTPS_ENABLED", nullptr);
  // An IP address stored first, for the case where a null public_url falls back to it.
  ASSERT_EQ(AdminAt("PUT", "/setting", R"({"public_url":"http://10.1.2.3:1996","panel_name":"Before"})").status, 200);
  HeldPort taken;
  // Other tests (the other dialect's run of this one, the HTTPS tests) hold
  // port 80 for a moment: wait for it, so that it cannot come free halfway.
  std::optional<HeldPort> port80(std::in_place, 80);
  // Up to 150 tries 100 ms apart, about 15 seconds, to take port 80 from other tests that hold it
  // for a moment.
  for (int i = 0; i < 150 && !port80->ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port80.emplace(80);
  }
  const bool held80 = port80->ok();  // else another program has it: taken all the same

  struct Case {
    std::string name, body, field, message;
  };
  const std::string ip = "HTTPS needs a domain name that points to this server (for example https://tv.example.com), "
                         "not an IP address.";
  const std::string port80_text =
      "Port 80 is used by another program on this server (nginx?). Either stop it or keep HTTPS off and put that "
      "proxy in front of the panel.";
  const std::string taken_text = "Port " + taken.port() +
                                 " is already used by another program on this server (for a domain without a "
                                 "port, keep 1996 and put a reverse proxy such as nginx in front).";
  // Each case expects exactly one error key, which shows that the checks run in order and stop at
  // the first failure.
  const std::vector<Case> cases = {
      {"an address first, whatever else fails",
       R"({"panel_name":"After","https_enabled":true,"public_url":"https://192.0.2.7","http_port":)" + taken.port() + "}",
       "public_url", ip},
      {"null public_url falls back to the stored address", R"({"https_enabled":true,"public_url":null})",
       "public_url", ip},
      {"localhost is no domain", R"({"https_enabled":true,"public_url":"http://LOCALHOST:8000"})", "public_url", ip},
      {"port 80 before the HTTP port",
       R"({"panel_name":"After","https_enabled":true,"public_url":"https://TV.Example.com","http_port":)" +
           taken.port() + "}",
       "https_enabled", port80_text},
      {"the HTTP port", R"({"panel_name":"After","http_port":)" + taken.port() + "}", "http_port", taken_text},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without holding port 80 itself the test cannot know whether 80 is busy, so that case is
    // skipped.
    if (tc.field == "https_enabled" && !held80) {
      // Held by something that may let go at any moment: no stable answer.
      std::cout << "port 80 could not be held by the test; its case is not run\n";
      continue;
    }
    Answer a = AdminAt("PUT", "/setting", tc.body);
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(ErrorKeys(a), std::vector<std::string>{tc.field}) << a.body;
    EXPECT_EQ(FirstError(a, tc.field), tc.message);
  }
  Answer kept = AdminAt("GET", "/setting");
  // The first row sets panel_name "After", yet nothing is stored because every case is refused.
  EXPECT_EQ(kept.Text({"panel_name"}), "Before") << "nothing stored after a refusal";
  EXPECT_EQ(kept.Text({"public_url"}), "http://10.1.2.3:1996");

  if (held80) {
    SCOPED_TRACE("port 443 after port 80");
    port80.reset();
    HeldPort port443(443);
    // Run only when 80 is free again and 443 could be held, so that 443 is the only port in the
    // way.
    if (port443.ok() && standalone::PortAvailable("80")) {
      Answer a = AdminAt("PUT", "/setting", R"({"https_enabled":true,"public_url":"https://tv.example.com"})");
      EXPECT_EQ(ErrorKeys(a), std::vector<std::string>{"https_enabled"}) << a.body;
      EXPECT_EQ(FirstError(a, "https_enabled"),
                "Port 443 is used by another program on this server (nginx?). Either stop it or keep HTTPS off and "
                "put that proxy in front of the panel.");
    }
  }

  {
    SCOPED_TRACE("the port this server runs on is not probed; HTTPS already on skips 80 and 443");
    // The held port becomes the server's own, so choosing it again is not probed.
    ScopedEnv current("HTTP_PORT", taken.port().c_str());
    ScopedEnv on("HTTPS_ENABLED", "1");
    // A domain is stored first, so the following null public_url falls back to a valid address.
    ASSERT_EQ(AdminAt("PUT", "/setting", R"({"public_url":"https://tv.example.com"})").status, 200);
    Answer a = AdminAt("PUT", "/setting", R"({"https_enabled":true,"public_url":null,"http_port":)" + taken.port() + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    Answer shown = AdminAt("GET", "/setting");
    EXPECT_EQ(std::to_string(shown.Int({"http_port"})), taken.port()) << shown.body;
  }
  k_->RequestRestart = nullptr;
}

TEST_P(SystemAPITest, TelegramTestNeverShowsTheToken) {
  EXPECT_EQ(AdminAt("POST", "/setting/telegram-test").body, Err("Set the bot token and chat id first"));
  // A token of the bot API's shape, whose parts are then searched for in the error bodies.
  const std::string token = "123456:SECRET-token_value";
  ASSERT_EQ(AdminAt("PUT", "/setting", R"({"telegram_bot_token":")" + token + R"(","telegram_chat_id":"42"})").status, 200);

  std::atomic<int> calls{0};
  auto bot = std::make_unique<httpd::TestServer>([&calls](httpd::ResponseWriter& w, httpd::Request&) {
    ++calls;
    w.WriteHeader(403);
    (void)w.Write("{\"ok\":false}");
  });
  // The configuration is pointed at the local test server, which answers every call with 403.
  config::Config cfg = *config::Get();
  cfg.TelegramAPIURL = bot->URL();
  config::Set(cfg);

  Answer refused = AdminAt("POST", "/setting/telegram-test");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, Err("Telegram refused the message: HTTP request returned status code 403"));
  // Exactly one call reached the bot API, so the test sent a single request.
  EXPECT_EQ(calls.load(), 1);

  // The configuration still names the closed server, so this send fails in transport.
  bot.reset();  // nothing listens there now: a transport failure
  Answer gone = AdminAt("POST", "/setting/telegram-test");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.Text({"message"}).rfind("Telegram refused the message: ", 0), 0u) << gone.body;
  EXPECT_EQ(gone.body.find("SECRET"), std::string::npos) << gone.body;
  EXPECT_EQ(gone.body.find("123456"), std::string::npos) << gone.body;
}

// Each test runs once for each database dialect, named after the dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, SystemAPITest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
