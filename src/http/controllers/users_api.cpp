// The administrator handlers of the admin API. Every user record is written
// for the acting administrator, so that "is_me" marks the caller's account.

#include <string>

#include "base/text.h"
#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/system.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/user/module.h"
#include "session/manager.h"
#include "web/api_token.h"

namespace vekplane::http::controllers {

namespace user = modules::user;

namespace {

const models::User* Actor(const web::Ctx& c) {
  const std::optional<models::User>& u = c.State().User;
  return u ? &*u : nullptr;
}

// Addresses are stored lower-cased, so the uniqueness rule must look at the
// address as it will be stored: "Bob@X.com" beside "bob@x.com" is a taken
// address, not a failed insert.
void NormaliseEmail(web::Ctx& c) {
  Map& data = c.Input().Data;
  auto it = data.find("email");
  if (it == data.end()) return;
  if (const std::string* s = it->second.if_string()) {
    it->second = base::ToLower(base::TrimSpace(*s));
  }
}

}  // namespace

Error Controllers::UserIndex(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexUser()));
  VEK_TRY(models::Page<models::User> page,
          K->Users->ListUsers.Execute(user::UserListDataFromAdmin(v, c.Page())));
  const models::User* me = Actor(c);
  return collection(c, page, [this, me](const models::User& u) { return Res.User(u, me); });
}

Error Controllers::UserStore(web::Ctx& c) const {
  NormaliseEmail(c);
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreUser()));
  VEK_TRY(models::User created, K->Users->CreateUser.Execute(user::CreateUserDataFromAdmin(v)));
  (void)created;
  c.Message(201, "User created successfully");
  return Error();
}

Error Controllers::UserShow(web::Ctx& c) const {
  VEK_TRY(models::User u, K->Users->FindUserByID.Execute(c.ParamInt64("id")));
  c.JSON(200, Res.User(u, Actor(c)));
  return Error();
}

Error Controllers::UserUpdate(web::Ctx& c) const {
  VEK_TRY(models::User target, K->Users->FindUserByID.Execute(c.ParamInt64("id")));
  NormaliseEmail(c);
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateUser()));
  const models::User* me = Actor(c);
  // The caller's own new password keeps the token of this very request.
  if (me != nullptr && me->ID == target.ID) target.CurrentAccessToken = me->CurrentAccessToken;
  const user::UpdateUserData data = user::UpdateUserDataFromArray(v);
  VEK_TRY(models::User updated, K->Users->UpdateUser.Execute(target, data));
  (void)updated;
  if (data.Password) {
    // A browser signed in under the old password is signed out; the panel
    // session whose token made this request stays.
    const int64_t kept = target.CurrentAccessToken ? target.CurrentAccessToken->ID : 0;
    VEK_RETURN_IF_ERROR(web::EndOtherSessions(*K->App->Sessions->Store, target.ID, kept));
  }
  c.Message(200, "User updated successfully");
  return Error();
}

Error Controllers::UserDestroy(web::Ctx& c) const {
  VEK_TRY(models::User target, K->Users->FindUserByID.Execute(c.ParamInt64("id")));
  const models::User* me = Actor(c);
  if (me == nullptr) return httpx::ErrUnauthenticated();
  VEK_RETURN_IF_ERROR(K->Users->DeleteUser.Execute(target, *me));
  c.Message(200, "User deleted successfully");
  return Error();
}

}  // namespace vekplane::http::controllers
