#include "modules/user/users.h"

#include <optional>
#include <string>

#include "httpx/errors.h"
#include "models/attrs.h"
#include "modules/user/module.h"

namespace vekplane::modules::user {

namespace {

Error notFound() { return httpx::Abort(404, "User not found"); }

}  // namespace

Result<models::User> CreateUserAction::Execute(const CreateUserData& data) const {
  VEK_TRY(std::string hash, HashPassword(data.Password));
  models::Attrs a;
  a.Set("name", data.Name).Set("email", data.Email).Set("password", hash);
  VEK_TRY(std::optional<models::User> u, models::CreateUser(m_->App->Q, a));
  if (!u) return notFound();
  return *u;
}

Result<models::User> UpdateUserAction::Execute(const models::User& target,
                                               const UpdateUserData& data) const {
  models::Attrs a;
  if (data.Name) a.Set("name", *data.Name);
  if (data.Email) a.Set("email", *data.Email);
  if (data.Password) {
    VEK_TRY(std::string hash, HashPassword(*data.Password));
    // No remember-me cookie issued under the old password signs in again.
    a.Set("password", hash).Set("remember_token", nullptr);
  }
  if (a.Len() > 0) {
    // The new password, the end of the remember-me token and the end of
    // the other sessions' tokens commit together: a token must not outlive
    // the password it was issued under.
    const int64_t kept = target.CurrentAccessToken ? target.CurrentAccessToken->ID : 0;
    VEK_RETURN_IF_ERROR(m_->App->Q.Transaction([&](models::Q tx) -> Error {
      VEK_RETURN_IF_ERROR(models::UpdateUser(tx, target.ID, a));
      if (data.Password) return models::DeleteUserTokensExcept(tx, target.ID, kept);
      return Error();
    }));
  }
  VEK_TRY(std::optional<models::User> u, models::FindUser(m_->App->Q, target.ID));
  if (!u) return notFound();
  return *u;
}

Error DeleteUserAction::Execute(const models::User& target, const models::User& actor) const {
  if (target.ID == actor.ID) return httpx::Abort(422, "You cannot delete your own account");
  const models::Q& q = m_->App->Q;
  return q.Transaction([&](models::Q tx) -> Error {
    // The count and the deletion must be one step against other deletions,
    // or two administrators deleting each other at once both see two users
    // and leave none. SQLite serialises every transaction on its only
    // connection; PostgreSQL needs a lock that one deleter holds until it
    // commits (this mode conflicts with itself and with every row write, not
    // with plain reads).
    if (tx.DB->IsPostgres()) {
      VEK_RETURN_IF_ERROR(tx.Exec("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE").error());
    }
    VEK_TRY(int64_t n, models::CountUsers(tx));
    if (n <= 1) return httpx::Abort(422, "At least one administrator must remain");
    VEK_RETURN_IF_ERROR(models::DeleteUserTokens(tx, target.ID));
    return models::DeleteUser(tx, target.ID);
  });
}

Result<models::User> FindUserByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::User> u, models::FindUser(m_->App->Q, id));
  if (!u) return notFound();
  return *u;
}

Result<models::Page<models::User>> ListUsersQuery::Execute(const UserListData& data) const {
  return models::ListUsers(m_->App->Q, data.Search, data.Page, data.PerPage);
}

}  // namespace vekplane::modules::user
