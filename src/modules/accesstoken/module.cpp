/*
 * Builds the access-token module: each use case gets a pointer back to the module, the memo is
 * built from the app, and New returns the module owned by a unique_ptr.
 */
#include "modules/accesstoken/module.h"

namespace vekplane::modules::accesstoken {

Module::Module(app::App* app, event::Module* events)
    : App(app),
      Events(events),
      CreateAccessToken(this),
      UpdateAccessToken(this),
      DeleteAccessToken(this),
      RegenerateAccessToken(this),
      FindAccessTokenByID(this),
      FindUsableAccessToken(this),
      ListAccessTokens(this),
      Memo(app) {}

std::unique_ptr<Module> New(app::App* app, event::Module* events) {
  return std::make_unique<Module>(app, events);
}

}  // namespace vekplane::modules::accesstoken
