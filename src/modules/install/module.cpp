/*
 * Builds the install module: it keeps the five collaborator pointers without owning them and gives
 * each of the three use cases a pointer back to the module.
 */
#include "modules/install/module.h"

namespace vekplane::modules::install {

Module::Module(app::App* app, user::Module* users, transcodeprofile::Module* profiles,
               setting::Settings* settings, stream::Module* stream)
    : App(app), Users(users), Profiles(profiles), Settings(settings), Stream(stream),
      Install(this), ResetPanel(this), GetInstallStatus(this) {}

std::unique_ptr<Module> New(app::App* app, user::Module* users,
                            transcodeprofile::Module* profiles, setting::Settings* settings,
                            stream::Module* stream) {
  // The module is heap-allocated, so the address each use case holds stays fixed for the module's
  // lifetime.
  return std::make_unique<Module>(app, users, profiles, settings, stream);
}

}  // namespace vekplane::modules::install
