// The panel session over real HTTP on both session stores: one save per
// request, sign-in and renewal, the remember-me cookie and sign-out; and the
// CSRF check.

#include <gtest/gtest.h>

#include <tuple>

#include "base/text.h"
#include "config/config.h"
#include "http/middleware/testenv.h"
#include "httpx/errors.h"
#include "session/manager.h"
#include "testing/ok.h"

namespace vekplane::http::middleware {
namespace {

using testenv::Browser;
using testenv::Env;

// dialect, session store
using Param = std::tuple<std::string, std::string>;

// Runs each test against one SQL dialect and one session store, given by the suite parameters. The
// routes let a test sign in, sign out, and read or write session keys over HTTP.
class SessionTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    env_ = std::make_unique<Env>(std::get<0>(GetParam()), std::get<1>(GetParam()));
    ASSERT_TRUE(env_->App);
    Stack* mw = env_->MW.get();
    Env* env = env_.get();
    env_->Route("GET /whoami", env_->Panel({}, [](web::Ctx& c) {
      const web::State& s = c.State();
      c.Text(200, "text/plain", s.User ? s.User->Name : "");
      return Error();
    }));
    // ?id=N&remember=1&regen=1
    env_->Route("GET /login-as", env_->Panel({}, [mw, env](web::Ctx& c) {
      base::Values q = c.R.Query();
      // A missing or unparsable id becomes 0, which finds no user and answers 404.
      Result<std::optional<models::User>> u = models::FindUser(env->App->Q, base::ParseInt(q.Get("id")).value_or(0));
      if (!u.ok() || !u->has_value()) return httpx::Abort(404, "no user");
      mw->Login(c, **u, q.Get("remember") == "1");
      if (q.Get("regen") == "1") c.State().Session->Regenerate();
      c.Message(200, "in");
      return Error();
    }));
    env_->Route("GET /logout", env_->Panel({}, [mw](web::Ctx& c) {
      if (Error err = mw->Logout(c)) return err;
      c.Message(200, "out");
      return Error();
    }));
    // Writes to the session without sending any answer, so the session is saved only by the
    // wrapper's final flush.
    env_->Route("GET /quiet", env_->Panel({}, [](web::Ctx& c) {
      c.State().Session->Put("seen", 1);
      return Error();
    }));
    // The first Message sends the answer, which is when the session is saved, so the key put after
    // it never reaches the store.
    env_->Route("GET /late", env_->Panel({}, [](web::Ctx& c) {
      c.State().Session->Put("early", 1);
      c.Message(200, "written");
      c.State().Session->Put("late", 1);
      return Error();
    }));
    env_->Route("GET /show", env_->Panel({}, [](web::Ctx& c) {
      // Prints the stored value of the key given in the query; a key never stored prints as empty.
      c.Text(200, "text/plain", httpx::ToString(c.State().Session->Get(c.R.Query().Get("key"))));
      return Error();
    }));
  }

  // Empty when the browser holds no session cookie under the configured name.
  std::string SessionID(const Browser& b) {
    auto it = b.cookies.find(env_->App->Config.Session.Cookie);
    return it == b.cookies.end() ? "" : it->second;
  }
  // Reads the remember token straight from the user row. Gives nullopt both when the lookup fails
  // and when the column is null.
  std::optional<std::string> StoredRemember(int64_t id) {
    Result<std::optional<models::User>> u = models::FindUser(env_->App->Q, id);
    return u.ok() && u->has_value() ? (*u)->RememberToken : std::nullopt;
  }

  std::unique_ptr<Env> env_;
};

TEST_P(SessionTest, SavedOnceEveryPanelAnswerWithTheCookie) {
  models::User ann = env_->MakeUser("ann");
  Browser b(env_->Server->Port());
  httpd::RawResponse first = b.Get("/whoami");
  // The first answer sets only the session cookie.
  EXPECT_EQ(first.Header.Values("Set-Cookie").size(), 1u);
  std::string id = SessionID(b);
  // Session ids are 40 characters.
  ASSERT_EQ(id.size(), 40u);

  // Nothing written: saved after the handler returned.
  httpd::RawResponse quiet = b.Get("/quiet");
  // Even a handler that writes nothing gets the session saved and its cookie sent.
  EXPECT_FALSE(quiet.Header.Values("Set-Cookie").empty());
  EXPECT_EQ(b.Get("/show?key=seen").Body, "1");
  // Changes before the first byte are kept, later ones lost.
  b.Get("/late");
  EXPECT_EQ(b.Get("/show?key=early").Body, "1");
  EXPECT_EQ(b.Get("/show?key=late").Body, "");
  // None of these requests renews the id.
  EXPECT_EQ(SessionID(b), id);

  // Sign-in, then a write: the session is saved with that user.
  httpd::RawResponse in = b.Get("/login-as?id=" + std::to_string(ann.ID));
  EXPECT_EQ(in.Status, 200);
  EXPECT_EQ(b.Get("/whoami").Body, "ann");
  // Only the database store has a sessions table, where the saved row must carry the signed-in
  // user's id.
  if (std::get<1>(GetParam()) == "database") {
    Result<int64_t> n = env_->App->Q.Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND user_id = ?",
                                           {id, ann.ID});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 1);
  }
}

// Renewing after sign-in gives a new id and deletes the old session from the store. A browser
// still holding the old cookie therefore starts a fresh, signed-out session.
TEST_P(SessionTest, RenewalDestroysTheOldSession) {
  models::User ann = env_->MakeUser("ann");
  Browser b(env_->Server->Port());
  b.Get("/whoami");
  std::string old = SessionID(b);
  EXPECT_EQ(b.Get("/login-as?regen=1&id=" + std::to_string(ann.ID)).Status, 200);
  std::string renewed = SessionID(b);
  EXPECT_NE(renewed, old);
  EXPECT_FALSE(env_->App->Sessions->Store->Read(old).has_value());
  EXPECT_EQ(b.Get("/whoami").Body, "ann");

  Browser stale(env_->Server->Port());
  stale.cookies[env_->App->Config.Session.Cookie] = old;
  EXPECT_EQ(stale.Get("/whoami").Body, "") << "the old cookie is signed out";
}

// The remember cookie is the user id, a bar and a 60-character token, so for id 1 it is 62
// characters long. The user row holds only the token's hash.
TEST_P(SessionTest, RememberMeCookie) {
  models::User ann = env_->MakeUser("ann");
  const std::string annID = std::to_string(ann.ID);
  auto whoWith = [&](const std::string& remember) {
    Browser b(env_->Server->Port());
    b.cookies["remember_web"] = remember;
    return b.Get("/whoami").Body;
  };

  Browser a(env_->Server->Port());
  httpd::RawResponse in = a.Get("/login-as?remember=1&id=" + annID);
  std::string setRemember;
  for (const std::string& sc : in.Header.Values("Set-Cookie"))
    if (sc.rfind("remember_web=", 0) == 0) setRemember = sc;
  ASSERT_FALSE(setRemember.empty());
  EXPECT_NE(setRemember.find("; Path=/; Expires="), std::string::npos) << setRemember;
  EXPECT_NE(setRemember.find("; HttpOnly; SameSite=Lax"), std::string::npos) << setRemember;
  const std::string cookieA = a.cookies["remember_web"];
  ASSERT_EQ(cookieA.size(), annID.size() + 1 + 60);
  ASSERT_TRUE(IsHashedRememberToken(StoredRemember(ann.ID).value_or("")));

  // Each malformed or mismatched cookie must leave the request signed out rather than fail it.
  struct Case {
    std::string cookie, want;
  } cases[] = {
      {cookieA, "ann"},
      {"abc|" + cookieA.substr(annID.size() + 1), ""},   // id not a number
      {annID + "|" + std::string(60, 'x'), ""},           // wrong token
      {annID, ""},                                        // no "|"
      {"999999|" + cookieA.substr(annID.size() + 1), ""},  // no such user
  };
  // Each case uses a fresh browser holding only the remember cookie.
  for (const Case& c : cases) EXPECT_EQ(whoWith(c.cookie), c.want) << c.cookie;

  // A remember-me sign-in writes the user into a session under a new id:
  // the id the browser held before (perhaps planted) stays signed out.
  Browser r(env_->Server->Port());
  // Gives the browser a session id first, then signs in through the remember cookie alone.
  r.Get("/whoami");
  const std::string planted = SessionID(r);
  ASSERT_FALSE(planted.empty());
  r.cookies["remember_web"] = cookieA;
  EXPECT_EQ(r.Get("/whoami").Body, "ann");
  // The remember sign-in renews the id and deletes the earlier session, so a second browser given
  // that earlier id is not signed in.
  EXPECT_NE(SessionID(r), planted);
  EXPECT_FALSE(env_->App->Sessions->Store->Read(planted).has_value());
  // With the remember cookie gone, the renewed session alone keeps the user signed in.
  r.cookies.erase("remember_web");
  EXPECT_EQ(r.Get("/whoami").Body, "ann");
  Browser attacker(env_->Server->Port());
  attacker.cookies[env_->App->Config.Session.Cookie] = planted;
  EXPECT_EQ(attacker.Get("/whoami").Body, "");

  // Rotation: another browser's remembered login signs the first one out.
  Browser other(env_->Server->Port());
  other.Get("/login-as?remember=1&id=" + annID);
  EXPECT_NE(other.cookies["remember_web"], cookieA);
  EXPECT_EQ(whoWith(cookieA), "");
  EXPECT_EQ(whoWith(other.cookies["remember_web"]), "ann");

  // No token stored.
  models::User bob = env_->MakeUser("bob");
  EXPECT_EQ(whoWith(std::to_string(bob.ID) + "|" + std::string(60, 'a')), "");
  // A token kept in the clear by an earlier version: accepted, and the next
  // remembered login keeps the token and stores its hash.
  const std::string legacy(60, 'L');
  models::Attrs set;
  set.Set("remember_token", legacy);
  ASSERT_OK(models::UpdateUser(env_->App->Q, bob.ID, set));
  EXPECT_EQ(whoWith(std::to_string(bob.ID) + "|" + legacy), "bob");
  Browser c(env_->Server->Port());
  c.Get("/login-as?remember=1&id=" + std::to_string(bob.ID));
  EXPECT_EQ(c.cookies["remember_web"], std::to_string(bob.ID) + "|" + legacy);
  EXPECT_EQ(StoredRemember(bob.ID), models::hashToken(legacy));
  EXPECT_EQ(whoWith(std::to_string(bob.ID) + "|" + legacy), "bob");
}

// Sign-out sends a deleting remember cookie and clears the token on the user row, so any kept copy
// of the old cookie no longer signs in.
TEST_P(SessionTest, LogoutDeletesTheRememberCookie) {
  models::User ann = env_->MakeUser("ann");
  Browser b(env_->Server->Port());
  b.Get("/login-as?remember=1&id=" + std::to_string(ann.ID));
  const std::string copy = b.cookies["remember_web"];
  ASSERT_FALSE(copy.empty());
  httpd::RawResponse out = b.Get("/logout");
  bool deleted = false;
  for (const std::string& sc : out.Header.Values("Set-Cookie"))
    deleted |= sc == "remember_web=; Path=/; Max-Age=0";
  EXPECT_TRUE(deleted);
  EXPECT_EQ(b.Get("/whoami").Body, "");
  EXPECT_FALSE(StoredRemember(ann.ID).has_value()) << "the token on the user row is cleared";
  Browser thief(env_->Server->Port());
  thief.cookies["remember_web"] = copy;
  EXPECT_EQ(thief.Get("/whoami").Body, "") << "a kept copy of the cookie signs in after the sign-out";
}

// Only a database store can fail to destroy a session.
class SessionSaveFailureTest : public SessionTest {};

// Dropping the sessions table makes the save that follows a renewal fail. The hook then replaces
// the answer with a 500 page and removes every Set-Cookie the handler set, the remember cookie
// included. The failure is logged with the method and path.
TEST_P(SessionSaveFailureTest, OldSessionThatSurvivesMakesTheAnswerAServerError) {
  models::User ann = env_->MakeUser("ann");
  Browser b(env_->Server->Port());
  b.Get("/whoami");
  ASSERT_TRUE(env_->App->Q.Exec("DROP TABLE sessions").ok());
  testenv::StderrCapture cap;
  httpd::RawResponse res = b.Get("/login-as?remember=1&regen=1&id=" + std::to_string(ann.ID));
  std::string logged = cap.Stop();
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, web::ErrorPage(500, "Server Error"));
  EXPECT_TRUE(res.Header.Values("Set-Cookie").empty()) << "neither session nor remember cookie";
  EXPECT_EQ(logged.rfind("[error] GET /login-as: session: ", 0), 0u) << logged;
}

// Three runs: the memory store on SQLite, and the database store on each of the two dialects.
INSTANTIATE_TEST_SUITE_P(Stores, SessionTest,
                         ::testing::Values(Param{std::string(dbx::kSqlite), "memory"}, Param{std::string(dbx::kSqlite), "database"},
                                           Param{std::string(dbx::kPgsql), "database"}),
                         [](const auto& info) {
                           // Test names join the dialect and the store with an underscore.
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });
// Only the database store runs the save-failure test.
INSTANTIATE_TEST_SUITE_P(Stores, SessionSaveFailureTest,
                         ::testing::Values(Param{std::string(dbx::kSqlite), "database"},
                                           Param{std::string(dbx::kPgsql), "database"}),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

// ---- CSRF ----

class CsrfTest : public ::testing::Test {
 protected:
  // Registers /act under all seven methods, so the check can be seen to apply by method, not by
  // route. Each call writes a session key.
  void SetUp() override {
    env_ = std::make_unique<Env>(std::string(dbx::kSqlite), "memory");
    ASSERT_TRUE(env_->App);
    env_->Route("GET /token", env_->Panel({}, [](web::Ctx& c) {
      c.Text(200, "text/plain", c.State().Session->Token());
      return Error();
    }));
    for (std::string m : {"POST", "PUT", "PATCH", "DELETE", "GET", "HEAD", "OPTIONS"}) {
      env_->Route(m + " /act", env_->Panel({}, [](web::Ctx& c) {
        c.State().Session->Put("acted", 1);
        c.Message(200, "ok");
        return Error();
      }));
    }
  }
  std::unique_ptr<Env> env_;
};

TEST_F(CsrfTest, StateChangingMethodsNeedTheSessionToken) {
  Browser b(env_->Server->Port());
  const std::string token = b.Get("/token").Body;
  // The CSRF token is 40 characters and belongs to the session, so the second browser's token
  // differs.
  ASSERT_EQ(token.size(), 40u);
  Browser other(env_->Server->Port());
  const std::string otherToken = other.Get("/token").Body;

  // Ways of presenting a token: in the header; in the JSON _token field with surrounding spaces;
  // both at once with only the field right; another session's token; a 39-character prefix; and
  // nothing. Only the first two pass, since a non-empty header is used without looking at the
  // field.
  struct Way {
    std::string name, headers, body;
    bool passes;
  } ways[] = {
      {"header", "X-CSRF-TOKEN: " + token + "\r\n", "", true},
      {"field", "Content-Type: application/json\r\n", "{\"_token\": \" " + token + " \"}", true},
      {"header wins", "X-CSRF-TOKEN: " + otherToken + "\r\nContent-Type: application/json\r\n",
       "{\"_token\": \"" + token + "\"}", false},
      {"other session", "X-CSRF-TOKEN: " + otherToken + "\r\n", "", false},
      {"prefix", "X-CSRF-TOKEN: " + token.substr(0, 39) + "\r\n", "", false},
      {"none", "", "", false},
  };
  const std::string page419 = web::ErrorPage(419, "CSRF token mismatch.");
  // Each way runs once outside and once inside the testing environment, where the check is skipped
  // and every way passes.
  for (bool testing : {false, true}) {
    config::Config cfg = *config::Get();
    cfg.App.Env = testing ? "testing" : "production";
    // The middleware reads the config on every request, so the switch takes effect for the next
    // request.
    config::Set(cfg);
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
      for (const Way& w : ways) {
        httpd::RawResponse res = b.Do(method, "/act", w.headers, w.body);
        bool pass = w.passes || testing;
        EXPECT_EQ(res.Status, pass ? 200 : 419) << method << " " << w.name << " testing=" << testing;
        if (!pass) {
          EXPECT_EQ(res.Body, page419);
        }
        // The refusal still saves the session and sends its cookie.
        EXPECT_FALSE(res.Header.Values("Set-Cookie").empty()) << method << " " << w.name;
      }
    }
  }
  // Back to production. Safe methods then pass without any token, from a browser that never
  // fetched one.
  config::Config cfg = *config::Get();
  cfg.App.Env = "production";
  config::Set(cfg);
  for (std::string method : {"GET", "OPTIONS"}) {
    Browser fresh(env_->Server->Port());
    EXPECT_EQ(fresh.Do(method, "/act").Status, 200) << method;
  }
  // Neither the refusals nor the environment switches renewed or lost the first browser's session.
  EXPECT_EQ(b.Get("/token").Body, token) << "the session survived every refusal";
}

}  // namespace
}  // namespace vekplane::http::middleware
