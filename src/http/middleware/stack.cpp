/*
 * Builds the panel's HTTP middleware: per-request state, session loading and saving, CSRF and
 * sign-in checks, remember-me and bearer-token sign-in, integration-key scopes, install redirects
 * and per-key rate limits. Each middleware wraps the next handler, and they share the web::State
 * that State() attaches and the others reach through web::StateOf. Session() fills its Session and
 * User, which Csrf, AuthWeb, AuthSanctum, EnsureUiApiToken and Throttle then read. Session() also
 * wraps the writer, so the session is saved once, at the first byte out or after a silent handler.
 * The Limiter counts hits per hashed key in fixed windows behind a mutex, and sweeps expired keys
 * about once a minute.
 */
#include "http/middleware/stack.h"

#include <malloc.h>

#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "httpx/errors.h"
#include "httpx/json_writer.h"
#include "modules/install/install.h"
#include "modules/integration/module.h"
#include "session/cookie.h"
#include "support/random.h"
#include "web/api_token.h"
#include "web/errors.h"

namespace vekplane::http::middleware {

namespace {

// Wraps the response writer of a panel request so that the session is
// saved exactly once, before the first byte of the answer leaves.
class sessionWriter : public httpd::ResponseWriter {
 public:
  // before is the session-save hook. It returns false after it has written an error answer of its
  // own to w.
  sessionWriter(httpd::ResponseWriter& w, std::function<bool()> before)
      : w_(w), before_(std::move(before)) {}

  // Headers go straight to the wrapped writer, so the hook sees, and can delete, what the handler
  // set before the first write.
  base::Header& Header() override { return w_.Header(); }
  // The first of WriteHeader, Write, Flush or Detach runs the save. After a failed save the
  // handler's status is dropped, because the error answer already went out.
  void WriteHeader(int status) override {
    if (!run()) return;
    w_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    // Reports the failure to the handler instead of writing its bytes after the error page.
    if (!run()) return Error("http: answer replaced after a failed session save");
    return w_.Write(data);
  }
  Error Flush() override {
    // After a failed save there is nothing to flush for the handler, so this reports no error.
    if (!run()) return Error();
    return w_.Flush();
  }
  // The session is saved before the answer is handed over; the detached
  // answer sends its own header, so a cookie the save set is not sent.
  bool Detach(httpd::DetachStart start) override { return run() && w_.Detach(std::move(start)); }
  // Called after the handler returns, so a handler that wrote nothing still gets its session
  // saved. It does nothing if a write already ran the hook.
  void flush() { (void)run(); }

 private:
  // Runs the hook once; false when it failed and took over the answer.
  bool run() {
    if (!done_) {
      // done_ is set first, so only the first call saves, whatever the hook returns.
      done_ = true;
      ok_ = before_();
    }
    return ok_;
  }
  httpd::ResponseWriter& w_;
  std::function<bool()> before_;
  bool done_ = false;
  bool ok_ = true;
};

}  // namespace

// A hashed stored token is exactly 64 lowercase hex digits, the form hashToken produces, as the
// session tests check. Uppercase hex or any other length counts as clear text.
bool IsHashedRememberToken(std::string_view stored) {
  if (stored.size() != 64) return false;
  for (char c : stored) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<RememberCookie> ParseRememberCookie(std::string_view value) {
  // Splits at the first bar; the token may be empty or contain further bars. Example: "12|ab|c"
  // gives user 12 and token "ab|c", while "abc|x" fails because the id does not parse.
  size_t bar = value.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  Result<int64_t> id = base::ParseInt(value.substr(0, bar));
  if (!id.ok()) return std::nullopt;
  return RememberCookie{*id, std::string(value.substr(bar + 1))};
}

bool RememberTokenMatches(std::string_view stored, std::string_view presented) {
  // An empty stored value, including a user with no token, never matches, not even an empty
  // presented token.
  if (stored.empty()) return false;
  // Both paths compare in constant time. Hashed stored values are compared with the hash of the
  // presented token, others with the token itself.
  return IsHashedRememberToken(stored) ? base::ConstantTimeEqual(models::hashToken(presented), stored)
                                       : base::ConstantTimeEqual(presented, stored);
}

// Returns the user only when the cookie parses, the user exists and its stored token matches. A
// lookup failure is treated like a missing user.
std::optional<models::User> UserFromRememberCookie(const models::Q& q, std::string_view value) {
  std::optional<RememberCookie> c = ParseRememberCookie(value);
  if (!c) return std::nullopt;
  Result<std::optional<models::User>> u = models::FindUser(q, c->UserID);
  if (!u.ok() || !u->has_value()) return std::nullopt;
  if (!RememberTokenMatches((*u)->RememberToken.value_or(""), c->Token)) return std::nullopt;
  return std::move(u).value();
}

std::string BearerToken(std::string_view header) {
  // Needs more than the seven characters of the scheme and a case-insensitive "bearer " prefix.
  // "Bearer " alone, "Basic x" or an empty header all give an empty string; otherwise the rest is
  // returned trimmed of spaces.
  if (header.size() <= 7 || !base::EqualFoldASCII(header.substr(0, 7), "bearer ")) return "";
  return std::string(base::TrimSpace(header.substr(7)));
}

namespace {

// Past this many entries freed at once, the allocator is asked to hand the
// memory back: it keeps it otherwise, behind what is still allocated.
constexpr size_t kTrimAfterFreeing = 10000;

}  // namespace

// The caller holds mu_. Drops every entry whose window has ended and schedules the next regular
// sweep a minute later.
size_t Limiter::SweepLocked(Time now) {
  size_t before = hits_.size();
  // An entry whose resetAt equals now is kept, matching Hit, which only restarts a window once now
  // is past resetAt.
  std::erase_if(hits_, [&](const auto& e) { return now > e.second.resetAt; });
  next_sweep_ = now.Add(std::chrono::minutes(1));
  last_sweep_ = now;
  size_t freed = before - hits_.size();
  // The bucket array stays at its largest size unless the map is rebuilt.
  if (freed >= kTrimAfterFreeing) {
    // Rebuilding from the surviving entries sizes the buckets to what remains.
    decltype(hits_) rest(hits_.begin(), hits_.end());
    hits_.swap(rest);
  }
  return freed;
}

// Counts a hit for key in a fixed window. Example with a one-minute window: hits at 0s and 30s
// give counts 1 and 2 with resetAt 60s, and a hit at 61s restarts the window with count 1 and
// resetAt 121s.
Limiter::Outcome Limiter::Hit(std::string_view key, Time now, std::chrono::nanoseconds window) {
  // Keys are stored by digest, so the map holds no copies of the raw path and address strings.
  httpd::KeyDigest digest = httpd::DigestKey(key);
  size_t freed = 0;
  Outcome out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The regular sweep runs on the first hit, and then on the first hit after the scheduled
    // minute has passed.
    if (!next_sweep_ || now > *next_sweep_) freed = SweepLocked(now);
    auto it = hits_.find(digest);
    // A new key on a full map forces an early sweep, but at most once a second, or whenever the
    // clock has gone back, so a flood of new keys does not sweep on every hit.
    if (it == hits_.end() && hits_.size() >= kMaxKeys &&
        (!last_sweep_ || now.Sub(*last_sweep_) >= std::chrono::seconds(1) || now < *last_sweep_)) {
      freed += SweepLocked(now);
    }
    // Still full: the new key is answered as a first hit and not stored, so it is never limited
    // until room frees up.
    if (it == hits_.end() && hits_.size() >= kMaxKeys) {
      out = Outcome{1, now.Add(window)};
    } else {
      hit& h = it != hits_.end() ? it->second : hits_[digest];
      // A count of 0 covers a freshly inserted entry; an ended window starts over.
      if (h.count == 0 || now > h.resetAt) h = hit{0, now.Add(window)};
      ++h.count;
      out = Outcome{h.count, h.resetAt};
    }
  }
  // Outside the lock, so other hits need not wait for the allocator.
  if (freed >= kTrimAfterFreeing) malloc_trim(0);
  return out;
}

void Limiter::Sweep(Time now) {
  size_t freed = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    freed = SweepLocked(now);
  }
  if (freed >= kTrimAfterFreeing) malloc_trim(0);
}

size_t Limiter::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_.size();
}

size_t Limiter::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A node holds the pair and the next pointer (the digest is the hash, so
  // none is cached), plus one bucket pointer per bucket.
  constexpr size_t kNode = sizeof(void*) + sizeof(std::pair<const httpd::KeyDigest, hit>);
  // An estimate from the node and bucket counts, not a measurement of what the allocator holds.
  return hits_.size() * kNode + hits_.bucket_count() * sizeof(void*);
}

// Limits each path to maximum hits in a window of minutes, counted per signed-in user or per
// client address for guests. Example with maximum 5: the fifth hit gets Remaining 0 and passes;
// the sixth gets 429 and a Retry-After of the seconds left in the window.
Middleware Throttle(Limiter& limiter, int64_t maximum, int64_t minutes) {
  return [&limiter, maximum, minutes](httpd::Handler next) -> httpd::Handler {
    return [&limiter, maximum, minutes, next = std::move(next)](httpd::ResponseWriter& w,
                                                                 httpd::Request& r) {
      web::State& s = web::StateOf(r);
      // The path is part of the key, so each route keeps its own count even for the same user.
      std::string key = r.Path + "|" + (s.User ? std::to_string(s.User->ID) : web::ClientIP(r));
      Time now = clock::Now();
      Limiter::Outcome o = limiter.Hit(key, now, std::chrono::minutes(minutes));
      w.Header().Set("X-RateLimit-Limit", std::to_string(maximum));
      w.Header().Set("X-RateLimit-Remaining", std::to_string(std::max<int64_t>(0, maximum - o.count)));
      if (o.count > maximum) {
        // Whole seconds left until the window ends, rounded down.
        int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(o.resetAt.Sub(now)).count();
        w.Header().Set("Retry-After", std::to_string(std::max<int64_t>(0, wait)));
        web::Ctx c(w, r);
        web::RenderError(c, httpx::Abort(429, "Too Many Attempts."));
        return;
      }
      next(w, r);
    };
  };
}

Stack::Stack(app::App* app, const modules::install::GetInstallStatusQuery* installStatus,
             modules::integration::Module* integration)
    : App(app), install_status_(installStatus), integration_(integration) {}

// Attaches a fresh web::State to each request with its Root, Checker and Views. Every later
// middleware reaches it through web::StateOf.
Middleware Stack::State() const {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      web::State s;
      s.Root = web::Root(r);
      s.Checker = App;
      s.Views = App->Views.get();
      web::WithState(r, std::move(s));
      next(w, r);
    };
  };
}

// Loads the session and the signed-in user, then saves the session once per request through
// sessionWriter.
Middleware Stack::Session() const {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      // The panel's pages hold its forms: no other site may frame them.
      w.Header().Set("X-Frame-Options", "DENY");
      w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
      web::State& s = web::StateOf(r);
      s.Session = App->Sessions->Start(r);
      session::Session& sess = *s.Session;

      // A session holding a user id that no longer loads, or whose lookup fails, loses that id,
      // and the request proceeds as a guest without trying the remember cookie.
      if (std::optional<int64_t> id = sess.GetID("login_web")) {
        Result<std::optional<models::User>> u = models::FindUser(App->Q, *id);
        if (u.ok() && u->has_value()) s.User = std::move(**u);
        else sess.Forget("login_web");
      } else {
        // The remember cookie is read only when the session has no user, and only the first cookie
        // of that name is used.
        std::vector<session::Cookie> c = session::ReadCookies(r.Header, kRememberCookie);
        if (!c.empty() && !c.front().Value.empty()) {
          if (std::optional<models::User> u = UserFromRememberCookie(App->Q, c.front().Value)) {
            sess.Put("login_web", u->ID);
            // As every sign-in does: an id planted in this browser before
            // must not become a signed-in session.
            sess.Regenerate();
            s.User = std::move(*u);
          }
        }
      }

      // Runs at the first byte of the answer, or after the handler. It saves with the current
      // user's id, or with none after a sign-out.
      sessionWriter sw(w, [this, &w, &r]() {
        web::State& st = web::StateOf(r);
        std::optional<int64_t> uid;
        if (st.User) uid = st.User->ID;
        Error err = App->Sessions->Save(w, r, *st.Session, uid);
        if (!err) return true;
        // The old session survived a sign-in or sign-out: the answer must
        // not look as if it worked, nor carry what the handler set for it.
        w.Header().Del("Set-Cookie");
        w.Header().Del("Location");
        // The error page is written through the unwrapped writer, so it cannot run the hook again.
        web::Ctx c(w, r);
        web::RenderError(c, err);
        return false;
      });
      next(sw, r);
      sw.flush();
    };
  };
}

// Safe methods and the testing environment skip the check. Other requests need a non-empty token
// equal to the session's, compared in constant time, or they get a 419.
Middleware Stack::Csrf() const {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS" ||
          config::Get()->IsTesting()) {
        next(w, r);
        return;
      }
      web::Ctx c(w, r);
      web::State& s = c.State();
      std::string presented = r.Header.Get("X-CSRF-TOKEN");
      // The form or JSON field is consulted only when the header is absent or empty, so a wrong
      // header fails even beside a right field.
      if (presented.empty()) presented = c.Input().String("_token");
      // Without a session there is nothing to compare with, so the request is refused.
      if (s.Session && !presented.empty() && base::ConstantTimeEqual(presented, s.Session->Token())) {
        next(w, r);
        return;
      }
      web::RenderError(c, httpx::Abort(419, "CSRF token mismatch."));
    };
  };
}

// Lets a request through only when an earlier middleware set a user. Otherwise it renders the
// unauthenticated error, which answers JSON clients with 401 and HTML clients with a login
// redirect.
Middleware Stack::AuthWeb() const {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      if (web::StateOf(r).User) {
        next(w, r);
        return;
      }
      web::Ctx c(w, r);
      web::RenderError(c, httpx::ErrUnauthenticated());
    };
  };
}

// Signs the user in for this request and in the session. It does not renew the session id; callers
// do that with Regenerate.
void Stack::Login(web::Ctx& c, const models::User& user, bool remember) const {
  web::State& s = c.State();
  s.User = user;
  if (s.Session) s.Session->Put("login_web", user.ID);
  if (!remember) return;
  std::string stored = user.RememberToken.value_or("");
  // A stored clear-text token is kept, so cookies already holding it stay valid. An empty or
  // hashed one is replaced by 60 new random characters, which signs out every other remembered
  // browser.
  std::string token = stored.empty() || IsHashedRememberToken(stored) ? support::Random(60) : stored;
  std::string hashed = models::hashToken(token);
  models::Attrs attrs;
  attrs.Set("remember_token", hashed);
  // The in-memory user gets the new hash only when the update succeeded. A failed update is not
  // reported, and the cookie is still sent.
  if (!models::UpdateUser(App->Q, user.ID, attrs)) s.User->RememberToken = hashed;
  session::Cookie cookie;
  cookie.Name = std::string(kRememberCookie);
  // The cookie value is the id, a bar and the clear token; only the token's hash is stored.
  cookie.Value = std::to_string(user.ID) + "|" + token;
  cookie.Path = "/";
  // Expires kRememberSeconds from now; Secure follows the session config.
  cookie.Expires = clock::Now().AddSeconds(kRememberSeconds);
  cookie.HttpOnly = true;
  cookie.SameSite = session::SameSite::kLax;
  cookie.Secure = config::Get()->Session.Secure;
  session::SetCookie(c.W.Header(), cookie);
}

// Clears the stored remember token, the signed-in user and the session's user id, and sends a
// deleting remember cookie. The update's error is returned only after all of these are done.
Error Stack::Logout(web::Ctx& c) const {
  web::State& s = c.State();
  Error err;
  if (s.User) {
    // A copy of the remember-me cookie (another browser, a thief) must not
    // sign in after the sign-out either.
    models::Attrs attrs;
    attrs.Set("remember_token", nullptr);
    err = models::UpdateUser(App->Q, s.User->ID, attrs);
  }
  s.User.reset();
  if (s.Session) s.Session->Forget("login_web");
  session::Cookie cookie;
  cookie.Name = std::string(kRememberCookie);
  cookie.Path = "/";
  // Builds the name and path, then appends Max-Age=0 so the browser drops the cookie.
  c.W.Header().Add("Set-Cookie", cookie.String() + "; Max-Age=0");
  return err;
}

// Bearer-token sign-in for API routes, tried only when no user is set yet. A token with no expiry,
// or an expiry in the future, signs in its owner with the token attached.
Middleware Stack::AuthSanctum() const {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      web::State& s = web::StateOf(r);
      std::string bearer = BearerToken(r.Header.Get("Authorization"));
      if (!s.User && !bearer.empty()) {
        Result<std::optional<models::PersonalAccessToken>> t = models::FindToken(App->Q, bearer);
        if (t.ok() && t->has_value() && (!(*t)->ExpiresAt || *(*t)->ExpiresAt > clock::Now())) {
          Result<std::optional<models::User>> u = models::FindUser(App->Q, (*t)->TokenableID);
          if (u.ok() && u->has_value()) {
            models::User user = std::move(**u);
            user.CurrentAccessToken = **t;
            (void)models::TouchToken(App->Q, (*t)->ID);
            s.User = std::move(user);
          }
        }
      }
      if (s.User) {
        next(w, r);
        return;
      }
      web::Ctx c(w, r);
      web::RenderError(c, httpx::ErrUnauthenticated());
    };
  };
}

// Checks the integration key in the bearer header. A lookup error renders as an error, an unknown
// key gets 401, and a key without the named scope gets 403; an empty scope accepts any valid key.
Middleware Stack::Integration(std::string scope) const {
  return [this, scope = std::move(scope)](httpd::Handler next) -> httpd::Handler {
    return [this, scope, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      Result<std::optional<models::IntegrationKey>> key =
          integration_->FindIntegrationKeyByToken.Execute(BearerToken(r.Header.Get("Authorization")));
      if (!key.ok()) {
        web::Ctx c(w, r);
        web::RenderError(c, key.error());
        return;
      }
      if (!key->has_value()) {
        httpx::JSON(w, 401, Obj({"message", "Invalid or revoked integration key"}));
        return;
      }
      if (!scope.empty() && !(*key)->Allows(scope)) {
        httpx::JSON(w, 403, Obj({"message", "This integration key lacks the '" + scope + "' scope"}));
        return;
      }
      (void)integration_->TouchIntegrationKey.Execute(**key, web::ClientIP(r));
      web::StateOf(r).IntegrationKey = std::move(**key);
      next(w, r);
    };
  };
}

// Before installation, every route but the two install ones redirects to the installer; after it,
// the install routes redirect to login. It reads the route name, so RouteName must run before it
// in the chain.
Middleware Stack::EnsureInstalled() const {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      web::Ctx c(w, r);
      Result<modules::install::InstallStatusData> st = install_status_->Execute();
      if (!st.ok()) {
        web::RenderError(c, st.error());
        return;
      }
      const std::string& route = c.State().RouteName;
      bool installRoute = route == "web.install" || route == "web.install.store";
      if (st->NeedsInstallation() && !installRoute) {
        c.RedirectToRoute("web.install");
        return;
      }
      if (!st->NeedsInstallation() && installRoute) {
        c.RedirectToRoute("web.login");
        return;
      }
      next(w, r);
    };
  };
}

// Makes sure the session carries an API token for the signed-in user. A missing token, one no
// longer found, or one owned by another user is replaced by a new admin-ui token. A failed
// creation leaves the session as it was, and the request continues.
Middleware Stack::EnsureUiApiToken() const {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      web::State& s = web::StateOf(r);
      if (s.User && s.Session) {
        bool valid = false;
        std::string plain = web::SessionAPIToken(*s.Session);
        if (!plain.empty()) {
          Result<std::optional<models::PersonalAccessToken>> t = models::FindToken(App->Q, plain);
          valid = t.ok() && t->has_value() && (*t)->TokenableID == s.User->ID;
        }
        if (!valid) {
          Result<models::NewToken> made = models::CreateToken(App->Q, *s.User, "admin-ui");
          if (made.ok()) web::PutSessionAPIToken(*s.Session, *made);
        }
      }
      next(w, r);
    };
  };
}

// Stores the route name in the request state for later middleware and handlers.
Middleware Stack::RouteName(std::string name) {
  return [name = std::move(name)](httpd::Handler next) -> httpd::Handler {
    return [name, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      web::StateOf(r).RouteName = name;
      next(w, r);
    };
  };
}

// Uses the stack's own Limiter, so all throttled routes share one map, kept apart by the path in
// each key.
Middleware Stack::Throttle(int64_t maximum, int64_t minutes) const {
  return middleware::Throttle(Limiter, maximum, minutes);
}

}  // namespace vekplane::http::middleware
