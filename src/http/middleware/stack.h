#ifndef VEKPLANE_HTTP_MIDDLEWARE_STACK_H_
#define VEKPLANE_HTTP_MIDDLEWARE_STACK_H_

// Stack holds the middleware of every route: the request state, the panel's
// session, sign-in and CSRF check, the API authentication (personal access
// tokens, integration keys), the install guard, the panel's API token, the
// route name and the throttle. Each middleware is a function from the next
// handler to a new handler, so a router stacks them outermost first:
//
//   middleware::Stack mw(app, &install->GetInstallStatus, integration);
//   httpd::Handler h = mw.State()(mw.Session()(mw.Csrf()(web::Adapt(show))));
//
// A refusal is answered through web::RenderError (or, for the integration
// API's 401 and 403, written directly). Login and Logout are what the panel's
// sign-in and sign-out handlers call.
//
// Thread-safety: a Stack is read-only after construction apart from its
// Limiter, which has its own lock; one Stack serves every request. The
// collaborators are not owned and outlive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app.h"
#include "base/time.h"
#include "httpd/key_digest.h"
#include "httpd/server.h"
#include "models/user.h"
#include "web/ctx.h"

namespace vekplane::modules::install {
class GetInstallStatusQuery;
}
namespace vekplane::modules::integration {
class Module;
}

namespace vekplane::http::middleware {

using Middleware = std::function<httpd::Handler(httpd::Handler)>;

// The fixed-window rate limiter shared by every throttled route: per key,
// the number of requests since the window began and when it ends. A key is
// held as its fixed-size digest, so a long path costs what a short one does.
// Windows that have ended count as absent and are swept from the map at most
// once a minute (and when it is full, at most once a second), so it never
// grows past the keys of the last window or two, nor past kMaxKeys: a new
// key that finds the map full of live windows is counted as the first
// request of its window without being kept. A sweep that frees many entries
// hands the memory back to the system.
// Thread-safe: mu_ guards hits_, next_sweep_ and last_sweep_.
class Limiter {
 public:
  static constexpr size_t kMaxKeys = 200000;

  struct Outcome {
    int64_t count = 0;  // this request included
    Time resetAt;
  };
  // Counts one request of `key` at `now` in a window of `window`.
  Outcome Hit(std::string_view key, Time now, std::chrono::nanoseconds window);
  // Drops the windows that have ended by `now` (Hit does this by itself).
  void Sweep(Time now);
  // The number of keys held, and the bytes the map takes for them, about
  // (for tests of the bounds).
  size_t Size() const;
  size_t Bytes() const;

 private:
  struct hit {
    int64_t count = 0;
    Time resetAt;
  };
  // Under mu_; how many entries went.
  size_t SweepLocked(Time now);
  mutable std::mutex mu_;
  std::unordered_map<httpd::KeyDigest, hit, httpd::KeyDigestHash> hits_;
  std::optional<Time> next_sweep_;
  std::optional<Time> last_sweep_;
};

// The name of the remember-me cookie and its lifetime.
inline constexpr std::string_view kRememberCookie = "remember_web";
inline constexpr int64_t kRememberSeconds = 157680000;  // 1825 days

// A "remember_web" value split at its first "|": the user id (base-10
// int64) and the token; none when there is no "|" or the id is no number.
struct RememberCookie {
  int64_t UserID = 0;
  std::string Token;
};
std::optional<RememberCookie> ParseRememberCookie(std::string_view value);

// Whether the presented token matches a stored remember_token: by its
// SHA-256 when the stored value is a hash, else as the clear text an earlier
// version stored; both in constant time. False for an empty stored value.
bool RememberTokenMatches(std::string_view stored, std::string_view presented);

// The user a "remember_web" value names: the user exists and the token
// matches. Lookup errors count as no user.
std::optional<models::User> UserFromRememberCookie(const models::Q& q, std::string_view value);

// Whether `stored` (a users.remember_token) is the SHA-256 form: 64
// lower-case hexadecimal digits.
bool IsHashedRememberToken(std::string_view stored);

// The bearer token of an "Authorization" header; "" when there is none.
std::string BearerToken(std::string_view header);

// The throttle over a given limiter (Stack::Throttle uses the Stack's own).
Middleware Throttle(Limiter& limiter, int64_t maximum, int64_t minutes);

class Stack {
 public:
  Stack(app::App* app, const modules::install::GetInstallStatusQuery* installStatus,
        modules::integration::Module* integration);

  // Attaches a new web::State (root, checker, template engine) to every
  // request.
  Middleware State() const;

  // The panel session: start, the user from "login_web" or the remember-me
  // cookie (which renews the session id), and one save before the first
  // byte of the answer (or after the handler when it wrote nothing). When
  // the save cannot destroy the session the request was renewed from, the
  // answer is a server error instead of the handler's. Every panel answer
  // also forbids framing (X-Frame-Options, CSP frame-ancestors).
  Middleware Session() const;
  // 419 "CSRF token mismatch." for a state-changing request whose
  // X-CSRF-TOKEN (else "_token" field) differs from the session's token.
  Middleware Csrf() const;
  // Unauthenticated unless State.User is set.
  Middleware AuthWeb() const;

  // Signs `user` in on this request; with `remember`, sets the remember-me
  // cookie (drawing a new token unless the user still holds a clear one).
  void Login(web::Ctx& c, const models::User& user, bool remember) const;
  // Signs out: no user, no "login_web", the remember-me cookie deleted and
  // the user's remember token cleared, so that no copy of the cookie signs
  // in again. The error of clearing the token; the rest is done anyway.
  Error Logout(web::Ctx& c) const;

  // The admin API's bearer personal access token.
  Middleware AuthSanctum() const;
  // The integration API's key with `scope` ("" accepts any valid key).
  Middleware Integration(std::string scope) const;
  // Keeps the panel on the install page until an administrator exists.
  Middleware EnsureInstalled() const;
  // Gives a signed-in panel page's session a valid "admin-ui" token.
  Middleware EnsureUiApiToken() const;
  // Sets State.RouteName.
  static Middleware RouteName(std::string name);
  // At most `maximum` requests per `minutes`-minute window per path and
  // caller (the signed-in user, else the client address).
  Middleware Throttle(int64_t maximum, int64_t minutes) const;

  app::App* const App;
  mutable middleware::Limiter Limiter;

 private:
  const modules::install::GetInstallStatusQuery* install_status_;
  modules::integration::Module* integration_;
};

}  // namespace vekplane::http::middleware

#endif  // VEKPLANE_HTTP_MIDDLEWARE_STACK_H_
