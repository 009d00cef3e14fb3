// The panel's sign-in, sign-out and support login. These are the only
// handlers that sign an administrator in or out of a panel session; each
// sign-in renews the session id so that an id planted before it is worth
// nothing afterwards.

#include <optional>
#include <string>

#include "http/controllers/controllers.h"
#include "http/middleware/stack.h"
#include "http/requests/system.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "models/user.h"
#include "modules/supportaccess/module.h"
#include "modules/user/sign_in.h"
#include "web/api_token.h"
#include "web/state.h"

namespace vekplane::http::controllers {

namespace {

constexpr std::string_view kBadCredentials = "These credentials do not match our records.";

}  // namespace

Error Controllers::WebShowLogin(web::Ctx& c) const {
  if (c.State().User) {
    c.RedirectToRoute("web.dashboard");
    return Error();
  }
  return c.View(200, "auth/login");
}

Error Controllers::WebLogin(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::LoginCredentials()));
  VEK_TRY(std::optional<models::User> u,
          modules::user::UserWithCredentials(K->App->Q, v.String("email"), v.String("password")));
  if (!u) {
    httpx::ValidationError bad;
    bad.Add("email", kBadCredentials);
    return httpx::NewValidationError(std::move(bad));
  }
  MW->Login(c, *u, true);
  web::State& s = c.State();
  if (s.Session) s.Session->Regenerate();
  VEK_TRY(models::NewToken token, models::CreateToken(K->App->Q, *u, "admin-ui"));
  std::string intended;
  if (s.Session) {
    web::PutSessionAPIToken(*s.Session, token);
    Value pulled = s.Session->Pull("url.intended");
    if (const std::string* t = pulled.if_string()) intended = *t;
  }
  if (!intended.empty()) {
    c.Redirect(intended);
  } else {
    c.RedirectToRoute("web.dashboard");
  }
  return Error();
}

Error Controllers::WebLogout(web::Ctx& c) const {
  web::State& s = c.State();
  if (s.Session && s.User) {
    if (std::optional<int64_t> id = s.Session->GetID("api_token_id")) {
      (void)models::DeleteUserToken(K->App->Q, s.User->ID, *id);
    }
  }
  Error err = MW->Logout(c);
  if (s.Session) {
    s.Session->Invalidate();
    s.Session->RegenerateToken();
  }
  // This browser is signed out either way; a remember token that could not
  // be cleared is a failure to report, not a finished sign-out.
  if (err) return err;
  c.RedirectToRoute("web.login");
  return Error();
}

Error Controllers::SupportLogin(web::Ctx& c) const {
  namespace support = modules::supportaccess;
  std::optional<support::SupportTokenData> data = support::SupportTokenDataFromToken(c.Param("token"));
  VEK_TRY(models::User u, K->SupportAccess->OpenSupportSession.Execute(data));
  // A support session ends with the browser: no remember-me cookie.
  MW->Login(c, u, false);
  web::State& s = c.State();
  if (s.Session) {
    s.Session->Regenerate();
    s.Session->Put("support_agent", data->AgentName);
  }
  c.RedirectToRoute("web.dashboard");
  return Error();
}

}  // namespace vekplane::http::controllers
