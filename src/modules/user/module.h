#ifndef VEKPLANE_MODULES_USER_MODULE_H_
#define VEKPLANE_MODULES_USER_MODULE_H_

// Module is the administrator domain (users.h): one object per use case,
// each holding a pointer back here. Built once by the kernel with New; not
// copyable or movable (the use cases point at it). No state of its own
// beyond the App pointer: any thread.
//
//   std::unique_ptr<user::Module> m = user::New(app);
//   VEK_TRY(models::User u, m->CreateUser.Execute({"Ada", "ada@example.com", password}));

#include <memory>

#include "app/app.h"
#include "modules/user/data.h"
#include "modules/user/sign_in.h"
#include "modules/user/users.h"

namespace vekplane::modules::user {

class Module {
 public:
  explicit Module(app::App* app);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  CreateUserAction CreateUser;
  UpdateUserAction UpdateUser;
  DeleteUserAction DeleteUser;
  FindUserByIdQuery FindUserByID;
  ListUsersQuery ListUsers;
  IssueApiTokenAction IssueApiToken;
  RevokeApiTokenAction RevokeApiToken;
};

std::unique_ptr<Module> New(app::App* app);

}  // namespace vekplane::modules::user

#endif  // VEKPLANE_MODULES_USER_MODULE_H_
