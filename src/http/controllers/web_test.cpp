// The panel's sign-in, sign-out, first-run setup and support login, through
// the real route table and embedded pages over loopback, on both dialects.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "http/controllers/testapi.h"
#include "http/middleware/testenv.h"
#include "httpx/json.h"
#include "models/attrs.h"
#include "models/transcode_profile.h"
#include "models/user.h"
#include "testing/ed25519_signer.h"
#include "testing/ok.h"

namespace vekplane::http::controllers {
namespace {

using middleware::testenv::Browser;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string FormBody(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + base::QueryEscape(k) + "=" + base::QueryEscape(v);
  return out;
}

// The value of the first `name="_token" value="..."` on a page.
std::string CsrfOf(const std::string& page) {
  const std::string mark = "name=\"_token\" value=\"";
  size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return page.substr(at, page.find('"', at) - at);
}

// The panel token a page hands its script (window.STREAM.token).
std::string PageToken(const std::string& page) {
  const std::string mark = "token: \"";
  size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return page.substr(at, page.find('"', at) - at);
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The remember-me cookie an answer sets with a value; "" when none.
std::string RememberSet(const httpd::RawResponse& r) {
  for (const std::string& c : r.Header.Values("Set-Cookie")) {
    if (c.starts_with("remember_web=") && !c.starts_with("remember_web=;")) return c;
  }
  return "";
}

// The URL-safe alphabet without padding, as links travel in a path segment.
std::string UrlSafe(std::string b64) {
  for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The management server's key pair, signing support links.
class Signer : public testing::Ed25519Signer {
 public:
  std::string Link(const std::string& jti, const std::string& agent) const {
    Object claims = Obj({"lk", "test-installation", "exp", clock::Unix() + 600, "jti", jti, "by", agent});
    std::string payload = UrlSafe(base::Base64Encode(httpx::Encode(Value(claims), httpx::PlainEscaping)));
    std::string sig = Sign(payload);
    if (sig.empty()) return "";
    return payload + "." + UrlSafe(base::Base64Encode(sig));
  }
};

class WebPanelTest : public testapi::ApiTest {
 protected:
  WebPanelTest() {
    Extra("SUPPORT_LINK_PUBLIC_KEY", signer_.PublicKey());
    Extra("APP_KEY", "base64:c2VjcmV0LWtleS1mb3ItdGhlLXRlc3RzLTAxMjM0NTY=");
  }

  Browser NewBrowser() { return Browser(server_->Port()); }

  // Opens `page`, then posts `fields` to `action` with the form's CSRF
  // token, as a browser submitting that form does.
  httpd::RawResponse Submit(Browser& b, const std::string& page, const std::string& action, Fields fields) {
    httpd::RawResponse form = b.Get(page);
    EXPECT_EQ(form.Status, 200) << page << "\n" << form.Body;
    fields.emplace_back("_token", CsrfOf(form.Body));
    return b.Do("POST", action, "Content-Type: application/x-www-form-urlencoded\r\nReferer: http://t" + page + "\r\n",
                FormBody(fields));
  }
  httpd::RawResponse SignIn(Browser& b, const std::string& email, const std::string& password) {
    return Submit(b, "/login", "/login", {{"email", email}, {"password", password}});
  }

  // Removes the fixture's administrator, so the panel is not installed.
  void Uninstall() {
    ASSERT_OK(models::DeleteUserTokens(app_->Q, admin_.ID));
    ASSERT_OK(models::DeleteUser(app_->Q, admin_.ID));
  }

  Signer signer_;
};

TEST_P(WebPanelTest, SignInRefusesWrongCredentialsThenAcceptsTheRightOnes) {
  struct Case {
    std::string name, email, password;
  };
  const std::vector<Case> refused = {
      {"wrong password", kAdminEmail, "not the password"},
      {"unknown address", "nobody@example.com", kAdminPassword},
      // Stored addresses are lower-case; the typed one is compared as typed.
      {"capitals", "Ada@Example.com", kAdminPassword},
  };
  Browser b = NewBrowser();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    httpd::RawResponse r = SignIn(b, c.email, c.password);
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header.Get("Location"), "http://t/login");
    EXPECT_EQ(RememberSet(r), "");
    httpd::RawResponse back = b.Get("/login");
    EXPECT_TRUE(Contains(back.Body, "These credentials do not match our records.")) << back.Body;
    EXPECT_TRUE(Contains(back.Body, "value=\"" + c.email + "\"")) << "the address is kept";
    EXPECT_FALSE(Contains(back.Body, c.password)) << "the password is never refilled";
    EXPECT_EQ(b.Get("/").Status, 302) << "still signed out";
  }

  httpd::RawResponse ok = SignIn(b, kAdminEmail, kAdminPassword);
  EXPECT_EQ(ok.Status, 302);
  // Back to "/", which the refused attempts tried and remembered.
  EXPECT_EQ(ok.Header.Get("Location"), "http://t/");
  httpd::RawResponse home = b.Get("/");
  EXPECT_EQ(home.Status, 200);
  // The session holds an "admin-ui" token of this administrator, usable on
  // the admin API.
  std::string token = PageToken(home.Body);
  Result<std::optional<models::PersonalAccessToken>> t = models::FindToken(app_->Q, token);
  ASSERT_TRUE(t.ok() && t->has_value()) << home.Body;
  EXPECT_EQ((*t)->Name, "admin-ui");
  EXPECT_EQ((*t)->TokenableID, admin_.ID);
  EXPECT_EQ(JSON("GET", "/api/admin/auth/me", token).status, 200);

  // Signed in, the form sends the visitor on.
  httpd::RawResponse again = b.Get("/login");
  EXPECT_EQ(again.Status, 302);
  EXPECT_EQ(again.Header.Get("Location"), "http://t");
}

TEST_P(WebPanelTest, SignInRenewsTheSessionID) {
  Browser b = NewBrowser();
  ASSERT_EQ(b.Get("/login").Status, 200);
  std::map<std::string, std::string> before = b.cookies;
  ASSERT_EQ(SignIn(b, kAdminEmail, kAdminPassword).Status, 302);
  for (const auto& [name, value] : before) {
    if (name == "remember_web") continue;
    EXPECT_NE(b.cookies[name], value) << name << " kept across the sign-in";
  }
  // The id the visitor had before signing in is not signed in.
  Browser planted = NewBrowser();
  planted.cookies = before;
  EXPECT_EQ(planted.Get("/").Status, 302);
}

TEST_P(WebPanelTest, SignInReturnsToTheRememberedPageOnce) {
  Browser b = NewBrowser();
  httpd::RawResponse settings = b.Get("/settings");
  EXPECT_EQ(settings.Status, 302);
  EXPECT_EQ(settings.Header.Get("Location"), "http://t/login");
  httpd::RawResponse first = SignIn(b, kAdminEmail, kAdminPassword);
  EXPECT_EQ(first.Header.Get("Location"), "http://t/settings");

  httpd::RawResponse out = Submit(b, "/settings", "/logout", {});
  EXPECT_EQ(out.Status, 302);
  EXPECT_EQ(out.Header.Get("Location"), "http://t/login");
  httpd::RawResponse second = SignIn(b, kAdminEmail, kAdminPassword);
  EXPECT_EQ(second.Header.Get("Location"), "http://t");
}

TEST_P(WebPanelTest, SignOutDeletesThePanelTokenAndEndsTheSession) {
  Browser b = NewBrowser();
  ASSERT_EQ(SignIn(b, kAdminEmail, kAdminPassword).Status, 302);
  httpd::RawResponse home = b.Get("/");
  std::string token = PageToken(home.Body);
  ASSERT_FALSE(token.empty());

  httpd::RawResponse out = Submit(b, "/", "/logout", {});
  EXPECT_EQ(out.Status, 302);
  EXPECT_EQ(out.Header.Get("Location"), "http://t/login");
  bool expired = false;
  for (const std::string& c : out.Header.Values("Set-Cookie"))
    expired |= c.starts_with("remember_web=;") && Contains(c, "Max-Age=0");
  EXPECT_TRUE(expired) << "the remember-me cookie is deleted";

  Result<std::optional<models::PersonalAccessToken>> t = models::FindToken(app_->Q, token);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value()) << "the admin-ui token outlived the sign-out";
  EXPECT_EQ(JSON("GET", "/api/admin/auth/me", token).status, 401);
  EXPECT_EQ(JSON("GET", "/api/admin/auth/me", token_).status, 200) << "other tokens stay";
  EXPECT_EQ(b.Get("/").Status, 302) << "signed out";

  // Signing out again, without a user or token, still ends on the form.
  httpd::RawResponse twice = Submit(b, "/login", "/logout", {});
  EXPECT_EQ(twice.Status, 302);
  EXPECT_EQ(twice.Header.Get("Location"), "http://t/login");
}

TEST_P(WebPanelTest, FormsWithoutTheirTokenAreRefused) {
  for (const char* action : {"/login", "/logout", "/install"}) {
    SCOPED_TRACE(action);
    Browser b = NewBrowser();
    ASSERT_EQ(b.Get("/login").Status, 200);
    httpd::RawResponse r = b.Do("POST", action, "Content-Type: application/x-www-form-urlencoded\r\n",
                                FormBody({{"email", kAdminEmail}, {"password", kAdminPassword}}));
    EXPECT_EQ(r.Status, 419);
    EXPECT_TRUE(Contains(r.Body, "CSRF token mismatch.")) << r.Body;
  }
  // The sign-in form carries the token that passes.
  Browser b = NewBrowser();
  EXPECT_FALSE(CsrfOf(b.Get("/login").Body).empty());
}

// Which sign-in sets the remember-me cookie: the form and the setup always,
// a support link never.
TEST_P(WebPanelTest, RememberCookieBySignInKind) {
  struct Case {
    std::string name;
    std::function<httpd::RawResponse(Browser&)> signIn;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"form", [&](Browser& b) { return SignIn(b, kAdminEmail, kAdminPassword); }, true},
      {"setup",
       [&](Browser& b) {
         Uninstall();
         return Submit(b, "/install", "/install",
                       {{"name", "Bo"}, {"email", "bo@example.com"}, {"password", "long enough pw"},
                        {"password_confirmation", "long enough pw"}});
       },
       true},
      {"support link", [&](Browser& b) { return b.Get("/support/" + signer_.Link("link-1", "Jane")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b = NewBrowser();
    httpd::RawResponse r = c.signIn(b);
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header.Get("Location"), "http://t");
    std::string cookie = RememberSet(r);
    EXPECT_EQ(!cookie.empty(), c.remembered) << cookie;
    if (c.remembered) {
      EXPECT_TRUE(Contains(cookie, "HttpOnly")) << cookie;
      // The cookie alone signs a new browser in.
      Browser other = NewBrowser();
      other.cookies["remember_web"] = b.cookies["remember_web"];
      EXPECT_EQ(other.Get("/").Status, 200);
    }
    EXPECT_EQ(b.Get("/").Status, 200) << "signed in";
  }
}

TEST_P(WebPanelTest, SupportLinkSignsInWithTheAgentShownAsText) {
  Browser b = NewBrowser();
  const std::string link = "/support/" + signer_.Link("link-2", "<b>Jane</b>");
  httpd::RawResponse r = b.Get(link);
  ASSERT_EQ(r.Status, 302);
  httpd::RawResponse home = b.Get("/");
  EXPECT_EQ(home.Status, 200);
  EXPECT_TRUE(Contains(home.Body, "&lt;b&gt;Jane&lt;/b&gt;")) << home.Body;
  EXPECT_FALSE(Contains(home.Body, "<b>Jane</b>"));

  // The link works once; a refusal signs nobody in.
  Browser other = NewBrowser();
  httpd::RawResponse spent = other.Get(link);
  EXPECT_EQ(spent.Status, 403);
  EXPECT_TRUE(Contains(spent.Body, "Support link has already been used")) << spent.Body;
  EXPECT_EQ(other.Get("/").Status, 302);
  // A form sign-in has no support banner.
  Browser own = NewBrowser();
  ASSERT_EQ(SignIn(own, kAdminEmail, kAdminPassword).Status, 302);
  EXPECT_FALSE(Contains(own.Get("/").Body, "Jane"));
}

TEST_P(WebPanelTest, SetupFormComesBackWithItsErrors) {
  Uninstall();
  Browser b = NewBrowser();
  EXPECT_EQ(b.Get("/").Header.Get("Location"), "http://t/install");
  httpd::RawResponse r = Submit(b, "/install", "/install",
                                {{"name", "Grace <H>"}, {"email", "grace@example.com"},
                                 {"password", "long enough pw"}, {"password_confirmation", "other pw 123"}});
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Header.Get("Location"), "http://t/install");
  std::string page = b.Get("/install").Body;
  // The confirmation error stands in the box at the top and under Password,
  // the name is kept, and with no box ticked the defaults are ticked again.
  const std::string message = "The password field confirmation does not match.";
  size_t box = page.find(message);
  size_t password = page.find("name=\"password\"");
  size_t under = page.find(message, password);
  size_t confirm = page.find("name=\"password_confirmation\"");
  ASSERT_NE(under, std::string::npos) << page;
  EXPECT_LT(box, password);
  EXPECT_LT(under, confirm);
  EXPECT_TRUE(Contains(page, "value=\"Grace &lt;H&gt;\"")) << page;
  EXPECT_TRUE(Contains(page, "value=\"grace@example.com\""));
  for (const std::string key : {"1080p", "720p", "480p", "360p", "240p"}) {
    bool ticked = Contains(page, "value=\"" + key + "\" checked");
    EXPECT_EQ(ticked, key == "720p" || key == "480p" || key == "360p") << key;
  }

  // Boxes the visitor ticked come back ticked, the defaults do not.
  Submit(b, "/install", "/install",
         {{"name", "Grace"}, {"email", "not an address"}, {"password", "long enough pw"},
          {"password_confirmation", "long enough pw"}, {"profiles[]", "1080p"}});
  page = b.Get("/install").Body;
  EXPECT_TRUE(Contains(page, "value=\"1080p\" checked"));
  EXPECT_FALSE(Contains(page, "value=\"720p\" checked"));
  Result<bool> exists = models::UsersExist(app_->Q);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
}

TEST_P(WebPanelTest, SetupInstallsAndSignsIn) {
  Uninstall();
  Browser b = NewBrowser();
  httpd::RawResponse r = Submit(b, "/install", "/install",
                                {{"panel_name", "Relay"},
                                 {"name", "Grace"},
                                 {"email", "  Grace@Example.COM "},
                                 {"password", "long enough pw"},
                                 {"password_confirmation", "long enough pw"},
                                 {"profiles[]", "720p"},
                                 {"profiles[]", "240p"}});
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Header.Get("Location"), "http://t");
  httpd::RawResponse home = b.Get("/");
  EXPECT_EQ(home.Status, 200);
  EXPECT_FALSE(PageToken(home.Body).empty()) << "the first page gives the session its token";

  // The address is stored as every administrator's is: trimmed, lower-case;
  // signing in with it works.
  Result<std::optional<models::User>> u = models::FindUserByEmail(app_->Q, "grace@example.com");
  ASSERT_TRUE(u.ok() && u->has_value());
  Browser other = NewBrowser();
  EXPECT_EQ(SignIn(other, "grace@example.com", "long enough pw").Header.Get("Location"), "http://t");

  // Installed: the form is gone, and a late submission is sent away too.
  Browser late = NewBrowser();
  httpd::RawResponse show = late.Get("/install");
  EXPECT_EQ(show.Status, 302);
  EXPECT_EQ(show.Header.Get("Location"), "http://t/login");
  httpd::RawResponse post = Submit(late, "/login", "/install",
                                   {{"name", "Eve"}, {"email", "eve@example.com"}, {"password", "long enough pw"},
                                    {"password_confirmation", "long enough pw"}});
  EXPECT_EQ(post.Status, 302);
  EXPECT_EQ(post.Header.Get("Location"), "http://t/login");
  Result<std::optional<models::User>> eve = models::FindUserByEmail(app_->Q, "eve@example.com");
  ASSERT_TRUE(eve.ok());
  EXPECT_FALSE(eve->has_value());
}

TEST_P(WebPanelTest, PageShells) {
  Browser b = NewBrowser();
  ASSERT_EQ(SignIn(b, kAdminEmail, kAdminPassword).Status, 302);
  for (const char* path : {"/", "/channels", "/channels/1", "/channels/99999", "/access-tokens",
                           "/transcode-profiles", "/admins", "/bouquets", "/settings"}) {
    SCOPED_TRACE(path);
    httpd::RawResponse r = b.Get(path);
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/html; charset=UTF-8");
  }
  // The channel page hands its id to the script as a number.
  EXPECT_TRUE(Contains(b.Get("/channels/99999").Body, "99999"));
  EXPECT_EQ(b.Get("/channels/abc").Status, 404);
}

// A kept copy of the remember-me cookie (another browser's, a thief's)
// signs in while the account is signed in, and never after a sign-out.
TEST_P(WebPanelTest, RememberCookieCopyOpensNothingAfterSignOut) {
  Browser b = NewBrowser();
  ASSERT_EQ(SignIn(b, kAdminEmail, kAdminPassword).Status, 302);
  const std::string copy = b.cookies["remember_web"];
  ASSERT_FALSE(copy.empty());
  auto opensWith = [&](const std::string& remember) {
    Browser thief = NewBrowser();
    thief.cookies["remember_web"] = remember;
    return thief.Get("/").Status == 200;
  };
  ASSERT_TRUE(opensWith(copy)) << "the copy works before the sign-out";

  ASSERT_EQ(Submit(b, "/", "/logout", {}).Header.Get("Location"), "http://t/login");
  EXPECT_FALSE(opensWith(copy));
  Result<std::optional<models::User>> u = models::FindUser(app_->Q, admin_.ID);
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_FALSE((*u)->RememberToken.has_value()) << "the token on the user row is cleared";
  // Signing in again issues a cookie that works; the old copy still not.
  Browser again = NewBrowser();
  ASSERT_EQ(SignIn(again, kAdminEmail, kAdminPassword).Status, 302);
  EXPECT_TRUE(opensWith(again.cookies["remember_web"]));
  EXPECT_FALSE(opensWith(copy));
}

// A password change through the panel's own API token: the browser that
// made it stays signed in; every other browser of that account (signed in
// by session or by a copy of the remember-me cookie) is signed out, and
// other accounts' sessions stay.
TEST_P(WebPanelTest, PasswordChangeEndsTheAccountsOtherSessions) {
  Result<models::User> bo = k_->Users->CreateUser.Execute({"Bo", "bo@example.com", "bo password 1"});
  ASSERT_TRUE(bo.ok());
  Browser own = NewBrowser(), other = NewBrowser(), boBrowser = NewBrowser();
  ASSERT_EQ(SignIn(own, kAdminEmail, kAdminPassword).Status, 302);
  ASSERT_EQ(SignIn(other, kAdminEmail, kAdminPassword).Status, 302);
  ASSERT_EQ(SignIn(boBrowser, "bo@example.com", "bo password 1").Status, 302);
  const std::string ownToken = PageToken(own.Get("/").Body);
  ASSERT_FALSE(ownToken.empty());
  ASSERT_EQ(other.Get("/").Status, 200);
  // The latest remember-me cookie of the account, opened in a third browser.
  Browser thief = NewBrowser();
  thief.cookies["remember_web"] = other.cookies["remember_web"];
  ASSERT_EQ(thief.Get("/").Status, 200);
  const std::string copy = other.cookies["remember_web"];

  testapi::Answer changed = JSON("PUT", "/api/admin/user/" + std::to_string(admin_.ID), ownToken,
                                 R"({"password":"a new password 1"})");
  ASSERT_EQ(changed.status, 200) << changed.body;

  struct Case {
    const char* name;
    Browser* browser;
    int status;
  } cases[] = {{"the browser that changed it", &own, 200},
               {"another browser of the account", &other, 302},
               {"the browser signed in by the cookie", &thief, 302},
               {"another account's browser", &boBrowser, 200}};
  for (const Case& c : cases) EXPECT_EQ(c.browser->Get("/").Status, c.status) << c.name;
  Browser late = NewBrowser();
  late.cookies["remember_web"] = copy;
  EXPECT_EQ(late.Get("/").Status, 302) << "the remember-me cookie outlived the password";
  EXPECT_EQ(JSON("GET", "/api/admin/auth/me", ownToken).status, 200) << "the request's own token stays";
  EXPECT_EQ(Admin("GET", "/api/admin/auth/me").status, 401) << "other tokens end as before";

  // Another administrator's change, with a token of no panel session,
  // ends every session of the target.
  Browser boOther = NewBrowser();
  ASSERT_EQ(SignIn(boOther, "bo@example.com", "bo password 1").Status, 302);
  ASSERT_EQ(JSON("PUT", "/api/admin/user/" + std::to_string(bo->ID), ownToken,
                 R"({"password":"bo password 2"})").status, 200);
  EXPECT_EQ(boBrowser.Get("/").Status, 302);
  EXPECT_EQ(boOther.Get("/").Status, 302);
  EXPECT_EQ(own.Get("/").Status, 200);
  // A change without a password ends nothing.
  ASSERT_EQ(JSON("PUT", "/api/admin/user/" + std::to_string(admin_.ID), ownToken, R"({"name":"Ada L"})").status, 200);
  EXPECT_EQ(own.Get("/").Status, 200);
}

// A session id the browser held before a remember-me sign-in (say one an
// attacker planted) is not the id that ends up signed in.
TEST_P(WebPanelTest, RememberSignInRenewsAPlantedSessionID) {
  Browser first = NewBrowser();
  ASSERT_EQ(SignIn(first, kAdminEmail, kAdminPassword).Status, 302);
  const std::string& cookieName = app_->Config.Session.Cookie;

  Browser attacker = NewBrowser();
  ASSERT_EQ(attacker.Get("/login").Status, 200);
  const std::string planted = attacker.cookies[cookieName];
  ASSERT_FALSE(planted.empty());

  Browser victim = NewBrowser();
  victim.cookies[cookieName] = planted;
  victim.cookies["remember_web"] = first.cookies["remember_web"];
  httpd::RawResponse in = victim.Get("/");
  EXPECT_EQ(in.Status, 200);
  EXPECT_FALSE(victim.cookies[cookieName].empty());
  EXPECT_NE(victim.cookies[cookieName], planted);
  EXPECT_EQ(victim.Get("/").Status, 200) << "signed in under the new id";
  Browser withPlanted = NewBrowser();
  withPlanted.cookies[cookieName] = planted;
  EXPECT_EQ(withPlanted.Get("/").Status, 302) << "the planted id is signed in";
  EXPECT_EQ(attacker.Get("/").Status, 302);
}

// Every panel answer forbids framing; the JSON APIs send no such headers.
TEST_P(WebPanelTest, PanelAnswersForbidFramingAndTheAPIsSayNothing) {
  Browser in = NewBrowser(), out = NewBrowser();
  ASSERT_EQ(SignIn(in, kAdminEmail, kAdminPassword).Status, 302);
  const std::string key = IntegrationKey({"*"});
  struct Case {
    const char* what;
    std::function<httpd::RawResponse()> request;
    int status;
    bool framed;  // true: no frame headers
  };
  auto page = [&](Browser& b, std::string path) { return [&b, path] { return b.Get(path); }; };
  auto api = [&](std::string target, std::string bearer) {
    return [this, target, bearer] {
      testapi::Answer a = JSON("GET", target, bearer);
      httpd::RawResponse r;
      r.Status = a.status;
      r.Header = a.header;
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"dashboard", page(in, "/"), 200, false},
      {"channels", page(in, "/channels"), 200, false},
      {"channel", page(in, "/channels/1"), 200, false},
      {"access tokens", page(in, "/access-tokens"), 200, false},
      {"transcode profiles", page(in, "/transcode-profiles"), 200, false},
      {"admins", page(in, "/admins"), 200, false},
      {"bouquets", page(in, "/bouquets"), 200, false},
      {"settings", page(in, "/settings"), 200, false},
      {"sign-in form", page(out, "/login"), 200, false},
      {"redirect to the sign-in form", page(out, "/settings"), 302, false},
      {"refused form", [&] { return out.Do("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", "a=b"); }, 419, false},
      {"admin API", api("/api/admin/auth/me", token_), 200, true},
      {"admin API refusal", api("/api/admin/auth/me", ""), 401, true},
      {"admin API unknown route", api("/api/admin/nothing", token_), 404, true},
      {"integration API", api("/api/v1/me", key), 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httpd::RawResponse r = c.request();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Header.Get("X-Frame-Options"), c.framed ? "" : "DENY");
    EXPECT_EQ(r.Header.Get("Content-Security-Policy"), c.framed ? "" : "frame-ancestors 'none'");
  }
}

// An account whose hash has another cost than the configured one is hashed
// again at the configured cost by its next sign-in, on the panel and on the
// admin API alike; a sign-in at the configured cost leaves the hash alone.
TEST_P(WebPanelTest, SignInMovesThePasswordToTheConfiguredCost) {
  struct Case {
    const char* how;
    std::function<bool()> signIn;
  };
  const std::vector<Case> cases = {
      {"panel", [&] {
         Browser b = NewBrowser();
         return SignIn(b, kAdminEmail, kAdminPassword).Header.Get("Location") == "http://t";
       }},
      {"admin API", [&] {
         return JSON("POST", "/api/admin/auth/login", "",
                     std::string(R"({"email":")") + kAdminEmail + R"(","password":")" + kAdminPassword + "\"}")
                    .status == 200;
       }},
  };
  const std::shared_ptr<const config::Config> before = config::Get();
  auto costOf = [&] {
    Result<std::optional<models::User>> u = models::FindUser(app_->Q, admin_.ID);
    return u.ok() && u->has_value() ? (*u)->Password.substr(0, 7) : std::string("<none>");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    config::Set(*before);  // BCRYPT_ROUNDS=4, as the account was made
    Result<std::string> four = models::HashPassword(kAdminPassword);
    ASSERT_TRUE(four.ok());
    models::Attrs a;
    a.Set("password", *four);
    ASSERT_OK(models::UpdateUser(app_->Q, admin_.ID, a));
    ASSERT_EQ(costOf(), "$2y$04$");

    config::Config ten = *before;
    ten.BcryptRounds = 10;
    config::Set(ten);
    ASSERT_TRUE(c.signIn());
    EXPECT_EQ(costOf(), "$2y$10$");
    Result<std::optional<models::User>> moved = models::FindUser(app_->Q, admin_.ID);
    ASSERT_TRUE(moved.ok() && moved->has_value());
    EXPECT_TRUE(models::CheckPassword(kAdminPassword, (*moved)->Password));
    ASSERT_TRUE(c.signIn()) << "the new hash signs in";
    Result<std::optional<models::User>> kept = models::FindUser(app_->Q, admin_.ID);
    ASSERT_TRUE(kept.ok() && kept->has_value());
    EXPECT_EQ((*kept)->Password, (*moved)->Password) << "a hash of the configured cost stays";
  }
  config::Set(*before);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WebPanelTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
