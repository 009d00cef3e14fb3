/*
 * Constructs the module and gives each use case its address; New puts it on the heap so that
 * address stays fixed.
 */
#include "modules/user/module.h"

namespace vekplane::modules::user {

Module::Module(app::App* app)
    : App(app), CreateUser(this), UpdateUser(this), DeleteUser(this), FindUserByID(this),
      ListUsers(this), IssueApiToken(this), RevokeApiToken(this) {}

std::unique_ptr<Module> New(app::App* app) { return std::make_unique<Module>(app); }

}  // namespace vekplane::modules::user
