// API authentication (personal access tokens, integration keys with
// scopes), the install guard and the panel's API token, on both dialects,
// over real HTTP.

#include <gtest/gtest.h>

#include "http/middleware/testenv.h"
#include "httpx/errors.h"
#include "modules/integration/keys.h"
#include "testing/ok.h"

namespace vekplane::http::middleware {
namespace {

using testenv::Browser;
using testenv::Chain;
using testenv::Env;

class AuthTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    env_ = std::make_unique<Env>(GetParam(), "database");
    ASSERT_TRUE(env_->App);
    Stack* mw = env_->MW.get();
    Env* env = env_.get();
    auto me = web::Adapt([](web::Ctx& c) {
      c.Message(200, c.State().User->Name);
      return Error();
    });
    // Each chain runs mw->State() before the auth step, and these handlers read c.State().User
    // without a check, so they run only once authentication has set it; this route answers with
    // the user's name, the `yes` body the token cases compare against.
    env_->Route("GET /api/admin/me", Chain({mw->State(), mw->AuthSanctum()}, me));
    // Deletes the very token this request signed in with, through CurrentAccessToken;
    // PanelTokenIsRenewedWhenDeletedThroughTheAPI uses it to revoke the panel's token from outside
    // the panel session.
    env_->Route("POST /api/admin/drop-token",
                Chain({mw->State(), mw->AuthSanctum()}, web::Adapt([env](web::Ctx& c) {
                        (void)models::DeleteToken(env->App->Q, c.State().User->CurrentAccessToken->ID);
                        c.Message(200, "deleted");
                        return Error();
                      })));
    auto keyName = web::Adapt([](web::Ctx& c) {
      c.Message(200, c.State().IntegrationKey->Name);
      return Error();
    });
    // An empty scope admits any valid key, while the dashboard demands "stats": the "chan" key
    // gets 403 there, and a "*" key or one listing "stats" passes.
    env_->Route("GET /api/v1/me", Chain({mw->State(), mw->Integration("")}, keyName));
    env_->Route("GET /api/v1/dashboard", Chain({mw->State(), mw->Integration("stats")}, keyName));
  }

  // One GET on a fresh Browser, with the Authorization header sent only when `auth` is non-empty;
  // the result is status and body joined by a space, e.g. "401
  // {\"message\":\"Unauthenticated.\"}".
  std::string Bearer(const std::string& auth, const std::string& path = "/api/admin/me") {
    Browser b(env_->Server->Port());
    httpd::RawResponse r = b.Get(path, auth.empty() ? "" : "Authorization: " + auth + "\r\n");
    return std::to_string(r.Status) + " " + r.Body;
  }

  std::unique_ptr<Env> env_;
};

TEST_P(AuthTest, PersonalAccessTokens) {
  models::User ann = env_->MakeUser("ann");
  Result<models::NewToken> t = models::CreateToken(env_->App->Q, ann, "cli");
  ASSERT_TRUE(t.ok());
  const std::string plain = t->PlainTextToken;
  // The part after the first '|'; the cases below show this bare secret is accepted on its own
  // too.
  const std::string secret = plain.substr(plain.find('|') + 1);
  const std::string no = "401 {\"message\":\"Unauthenticated.\"}";
  const std::string yes = "200 {\"message\":\"ann\"}";
  // The scheme matches in any case, extra spaces and a trailing space are tolerated, and both
  // halves must match: the right ID with a wrong 40-char secret fails, and so does a non-numeric
  // ID with the right secret.
  struct Case {
    std::string auth, want;
  } cases[] = {
      {"Bearer " + plain, yes},
      {"bearer " + plain, yes},
      {"BeArEr   " + plain + " ", yes},
      {"Bearer " + secret, yes},
      {"Bearer ", no},
      {"Bearer", no},
      {"Basic " + plain, no},
      {"", no},
      {"Bearer " + std::to_string(t->AccessToken.ID) + "|" + std::string(40, 'x'), no},
      {"Bearer abc|" + secret, no},
  };
  for (const Case& c : cases) EXPECT_EQ(Bearer(c.auth), c.want) << c.auth;

  Result<std::optional<models::PersonalAccessToken>> found = models::FindToken(env_->App->Q, plain);
  ASSERT_TRUE(found.ok() && found->has_value());
  // Set by the successful requests in the loop above.
  EXPECT_TRUE((*found)->LastUsedAt.has_value()) << "last_used_at touched";

  // Expired: refused; a future expiry passes.
  ASSERT_TRUE(env_->App->Q.Exec("UPDATE personal_access_tokens SET expires_at = ? WHERE id = ?",
                                {"2001-01-01 00:00:00", t->AccessToken.ID}).ok());
  // A past expires_at refuses the token; moving it into the future below accepts it again, so the
  // expiry is checked on every request.
  EXPECT_EQ(Bearer("Bearer " + plain), no);
  ASSERT_TRUE(env_->App->Q.Exec("UPDATE personal_access_tokens SET expires_at = ? WHERE id = ?",
                                {"2999-01-01 00:00:00", t->AccessToken.ID}).ok());
  EXPECT_EQ(Bearer("Bearer " + plain), yes);
  // The owner deleted.
  ASSERT_OK(models::DeleteUser(env_->App->Q, ann.ID));
  // Removing the owner is enough to refuse the token, even though it has not expired.
  EXPECT_EQ(Bearer("Bearer " + plain), no);
}

TEST_P(AuthTest, IntegrationKeysAndScopes) {
  // Returns a default key on failure, so the later checks report mismatches instead of
  // dereferencing an empty result.
  auto make = [&](const std::string& name, std::vector<std::string> scopes) {
    Result<std::optional<models::IntegrationKey>> k =
        env_->Integration->CreateIntegrationKey.Execute({name, std::move(scopes), std::nullopt});
    EXPECT_TRUE(k.ok() && k->has_value());
    return k.ok() && k->has_value() ? **k : models::IntegrationKey{};
  };
  models::IntegrationKey channels = make("chan", {"channels"});
  models::IntegrationKey all = make("all", {"*"});
  models::IntegrationKey stats = make("stats", {"stats", "lines"});
  auto bearer = [](const models::IntegrationKey& k) { return "Bearer " + k.PlainToken.value_or(""); };
  // Missing, unknown, deleted and inactive keys all get this same 401 body, so none of them can be
  // told apart by the response.
  const std::string invalid = "401 {\"message\":\"Invalid or revoked integration key\"}";

  EXPECT_EQ(Bearer(bearer(channels), "/api/v1/me"), "200 {\"message\":\"chan\"}");
  EXPECT_EQ(Bearer(bearer(channels), "/api/v1/dashboard"),
            "403 {\"message\":\"This integration key lacks the \\u0027stats\\u0027 scope\"}");
  EXPECT_EQ(Bearer(bearer(all), "/api/v1/dashboard"), "200 {\"message\":\"all\"}");
  EXPECT_EQ(Bearer(bearer(stats), "/api/v1/dashboard"), "200 {\"message\":\"stats\"}");
  EXPECT_EQ(Bearer("", "/api/v1/me"), invalid);
  EXPECT_EQ(Bearer("Bearer nope", "/api/v1/me"), invalid);

  // The use is recorded with the client address.
  Result<models::IntegrationKey> seen = env_->Integration->FindIntegrationKeyByID.Execute(stats.ID);
  ASSERT_TRUE(seen.ok());
  // The Browser connects over loopback, so the recorded address is 127.0.0.1.
  EXPECT_EQ(seen->LastUsedIP.value_or(""), "127.0.0.1");

  // Revoked and inactive keys.
  ASSERT_OK(env_->Integration->DeleteIntegrationKey.Execute(channels));
  EXPECT_EQ(Bearer(bearer(channels), "/api/v1/me"), invalid);
  modules::integration::UpdateIntegrationKeyData off;
  off.IsActive = false;
  ASSERT_TRUE(env_->Integration->UpdateIntegrationKey.Execute(all, off).ok());
  EXPECT_EQ(Bearer(bearer(all), "/api/v1/me"), invalid);

  // A failing lookup goes through the error renderer.
  ASSERT_TRUE(env_->App->Q.Exec("ALTER TABLE integration_keys RENAME TO integration_keys_gone").ok());
  testenv::StderrCapture cap;
  EXPECT_EQ(Bearer(bearer(stats), "/api/v1/me"), "500 {\n    \"message\": \"Server Error\"\n}");
  EXPECT_EQ(cap.Stop().rfind("[error] GET /api/v1/me: ", 0), 0u);
}

TEST_P(AuthTest, InstallGuard) {
  Stack* mw = env_->MW.get();
  auto ok = [](std::string text) {
    return [text](web::Ctx& c) {
      c.Message(200, text);
      return Error();
    };
  };
  // Routes carry names through Stack::RouteName; before any user exists, /login and / redirect to
  // /install while the install routes are served.
  env_->Route("GET /install", env_->Panel({Stack::RouteName("web.install"), mw->EnsureInstalled()}, ok("setup")));
  env_->Route("POST /install",
              env_->Panel({Stack::RouteName("web.install.store"), mw->EnsureInstalled()}, ok("stored")));
  env_->Route("GET /login", env_->Panel({Stack::RouteName("web.login"), mw->EnsureInstalled()}, ok("login")));
  env_->Route("GET /", env_->Panel({mw->EnsureInstalled(), mw->AuthWeb(), Stack::RouteName("web.dashboard")},
                                   ok("home")));
  Browser b(env_->Server->Port());
  // The token is read from the session through a throwaway route on the same Browser, so the later
  // POST sends a CSRF header matching its own session.
  const std::string token = [&] {
    env_->Route("GET /token", env_->Panel({}, [](web::Ctx& c) {
      c.Text(200, "text/plain", c.State().Session->Token());
      return Error();
    }));
    return b.Get("/token").Body;
  }();

  EXPECT_EQ(b.Get("/login").Header.Get("Location"), "http://t/install");
  EXPECT_EQ(b.Get("/").Header.Get("Location"), "http://t/install");
  EXPECT_EQ(b.Get("/install").Status, 200);
  EXPECT_EQ(b.Do("POST", "/install", "X-CSRF-TOKEN: " + token + "\r\n").Body, "{\"message\":\"stored\"}");

  // A single user is enough for the panel to count as installed: /install now redirects to /login,
  // and / sends a signed-out visitor to sign in.
  env_->MakeUser("ann");
  httpd::RawResponse install = b.Get("/install");
  EXPECT_EQ(install.Status, 302);
  EXPECT_EQ(install.Header.Get("Location"), "http://t/login");
  EXPECT_EQ(b.Get("/login").Body, "{\"message\":\"login\"}");
  EXPECT_EQ(b.Get("/").Header.Get("Location"), "http://t/login") << "installed: on to the sign-in";

  // With the users table gone, the installed check cannot run, so the guard answers 500 with the
  // error page instead of redirecting.
  ASSERT_TRUE(env_->App->Q.Exec("ALTER TABLE users RENAME TO users_gone").ok());
  testenv::StderrCapture cap;
  httpd::RawResponse broken = b.Get("/login");
  cap.Stop();
  EXPECT_EQ(broken.Status, 500);
  EXPECT_EQ(broken.Body, web::ErrorPage(500, "Server Error"));
}

TEST_P(AuthTest, PanelTokenIsRenewedWhenDeletedThroughTheAPI) {
  Stack* mw = env_->MW.get();
  models::User ann = env_->MakeUser("ann");
  env_->Route("GET /login-as", env_->Panel({}, [mw, &ann](web::Ctx& c) {
    mw->Login(c, ann, false);
    c.Message(200, "in");
    return Error();
  }));
  // pages/probe renders "user=<name> ", the "crumb=<title>" and "token=<token> ", which the checks
  // below read back.
  env_->Route("GET /channels", env_->Panel({mw->EnsureInstalled(), mw->AuthWeb(), mw->EnsureUiApiToken(),
                                            Stack::RouteName("web.channels")},
                                           [](web::Ctx& c) { return c.View(200, "pages/probe"); }));
  env_->Route("GET /raw", env_->Panel({}, [](web::Ctx& c) {
    c.Text(200, "text/plain", c.State().Session->GetString("api_token"));
    return Error();
  }));
  // The text after "token=" up to the next space, e.g. "x token=5|abc y" gives "5|abc"; it assumes
  // both markers are present.
  auto shown = [](const std::string& page) {
    size_t at = page.find("token=") + 6;
    return page.substr(at, page.find(' ', at) - at);
  };

  Browser b(env_->Server->Port());
  b.Get("/login-as");
  std::string page = b.Get("/channels").Body;
  EXPECT_EQ(page.rfind("user=ann ", 0), 0u) << page;
  EXPECT_NE(page.find("crumb=Channels"), std::string::npos) << page;
  const std::string first = shown(page);
  ASSERT_NE(first.find('|'), std::string::npos) << page;
  // A second visit keeps the token while it is still valid, instead of issuing a new one on every
  // page.
  EXPECT_EQ(shown(b.Get("/channels").Body), first) << "a valid token is kept";
  // The session keeps the token prefixed "enc:", and the secret part after '|' never appears there
  // in plain text.
  const std::string sealed = b.Get("/raw").Body;
  EXPECT_EQ(sealed.rfind("enc:", 0), 0u) << "kept sealed in the session";
  EXPECT_EQ(sealed.find(first.substr(first.find('|') + 1)), std::string::npos);

  EXPECT_EQ(Bearer("Bearer " + first, "/api/admin/me"), "200 {\"message\":\"ann\"}");
  Browser api(env_->Server->Port());
  // A separate Browser drops the token through the API, outside the panel session; the next
  // /channels visit must notice and issue a new one, and the old token then gets 401.
  EXPECT_EQ(api.Do("POST", "/api/admin/drop-token", "Authorization: Bearer " + first + "\r\n").Status, 200);
  const std::string second = shown(b.Get("/channels").Body);
  EXPECT_NE(second, first);
  EXPECT_EQ(Bearer("Bearer " + second, "/api/admin/me"), "200 {\"message\":\"ann\"}");
  EXPECT_EQ(Bearer("Bearer " + first, "/api/admin/me"), "401 {\"message\":\"Unauthenticated.\"}");
}

// One run per dialect listed by dbx::testdb::Dialects, each named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, AuthTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::middleware
