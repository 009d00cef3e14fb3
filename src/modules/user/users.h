#ifndef VEKPLANE_MODULES_USER_USERS_H_
#define VEKPLANE_MODULES_USER_USERS_H_

// The use cases of administrator accounts: create, update, delete, find by
// id and list. Every row of `users` is an administrator; there are no roles.
//
// Refusals are httpx::HTTPError values (422, 404); database errors come back
// as they are. Each use case holds only a pointer to its Module and keeps no
// state; any thread. Update and Delete each run in one transaction, and
// Delete's count and deletion are one step against other deletions, so two
// administrators deleting each other at once leave one of them.

#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "models/page.h"
#include "models/user.h"
#include "modules/user/data.h"

namespace vekplane::modules::user {

class Module;

class CreateUserAction {
 public:
  explicit CreateUserAction(Module* m) : m_(m) {}
  // Hashes the password and inserts name, email and password (in that
  // order, timestamps stamped); the stored row. A duplicate e-mail comes
  // back as the database's error.
  Result<models::User> Execute(const CreateUserData& data) const;

 private:
  Module* m_;
};

class UpdateUserAction {
 public:
  explicit UpdateUserAction(Module* m) : m_(m) {}
  // Writes the given columns (name, email, the new password's hash) and,
  // when a password was given, clears the remember-me token and deletes the
  // target's personal access tokens except its CurrentAccessToken (all of
  // them without one), in one transaction. Ending the target's panel
  // sessions is the caller's (the session store is not transactional).
  // The row read again afterwards; 404 "User not found" when it is gone by
  // then.
  Result<models::User> Execute(const models::User& target, const UpdateUserData& data) const;

 private:
  Module* m_;
};

class DeleteUserAction {
 public:
  explicit DeleteUserAction(Module* m) : m_(m) {}
  // 422 "You cannot delete your own account" when target and actor are the
  // same user; 422 "At least one administrator must remain" when at most one
  // user exists; otherwise the target's tokens and row are deleted.
  Error Execute(const models::User& target, const models::User& actor) const;

 private:
  Module* m_;
};

class FindUserByIdQuery {
 public:
  explicit FindUserByIdQuery(Module* m) : m_(m) {}
  // 404 "User not found" when there is no such row.
  Result<models::User> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListUsersQuery {
 public:
  explicit ListUsersQuery(Module* m) : m_(m) {}
  // One page, newest first, each user with TokensCount; the search matches
  // the name or the e-mail anywhere.
  Result<models::Page<models::User>> Execute(const UserListData& data) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::user

#endif  // VEKPLANE_MODULES_USER_USERS_H_
