/*
 * Handles the admin API's token sign-in. Login validates the credentials, issues a personal access
 * token named after the device, and answers with the token and the user. The me endpoint returns
 * the signed-in user. Logout revokes only the token the request came with.
 */
#include <string>

#include "http/controllers/controllers.h"
#include "http/requests/system.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/user/module.h"
#include "web/state.h"

namespace vekplane::http::controllers {

Error Controllers::AuthLogin(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::LoginCredentials()));
  // A missing device name falls back to "api"; the tests show a JSON null does too.
  const std::string name = v.IsSet("device_name") ? v.String("device_name") : "api";
  VEK_TRY(modules::user::SignedIn s,
          K->Users->IssueApiToken.Execute(v.String("email"), v.String("password"), name));
  // The user is passed as its own viewer, which is why the answer carries is_me true.
  c.JSON(200, Obj({"token", s.Token.PlainTextToken, "user", Res.User(s.User, &s.User)}));
  return Error();
}

Error Controllers::AuthMe(web::Ctx& c) const {
  const std::optional<models::User>& me = c.State().User;
  if (!me) return httpx::ErrUnauthenticated();
  c.JSON(200, Res.User(*me, &*me));
  return Error();
}

Error Controllers::AuthLogout(web::Ctx& c) const {
  const std::optional<models::User>& me = c.State().User;
  // Without a current token nothing is revoked, and the message is still sent.
  if (me && me->CurrentAccessToken) {
    VEK_RETURN_IF_ERROR(K->Users->RevokeApiToken.Execute(me->CurrentAccessToken->ID));
  }
  c.Message(200, "Logged out successfully");
  return Error();
}

}  // namespace vekplane::http::controllers
