// The panel's sign-in, sign-out, first-run setup and support login, through
// the real route table and embedded pages over loopback, on both dialects.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "clock/clock.h"
#include "http/controllers/testapi.h"
#include "http/middleware/testenv.h"
#include "httpx/json.h"
#include "models/transcode_profile.h"
#include "models/user.h"
#include "testing/ed25519_signer.h"

namespace vekplane::http::controllers {
namespace {

using middleware::testenv::Browser;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string FormBody(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + text::QueryEscape(k) + "=" + text::QueryEscape(v);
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
    ASSERT_FALSE(models::DeleteUserTokens(app_->Q, admin_.ID));
    ASSERT_FALSE(models::DeleteUser(app_->Q, admin_.ID));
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

INSTANTIATE_TEST_SUITE_P(Dialects, WebPanelTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
