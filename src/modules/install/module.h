#ifndef VEKPLANE_MODULES_INSTALL_MODULE_H_
#define VEKPLANE_MODULES_INSTALL_MODULE_H_

// Module is the first-run installation and the panel reset (install.h),
// with the preset profiles the setup form offers (presets.h).
//
//   install::Module m(app, users, profiles, settings, stream);
//   VEK_TRY(install::InstallStatusData s, m.GetInstallStatus.Execute());
//   if (s.NeedsInstallation()) ...
//
// Built once by the kernel; not copyable or movable (the use cases point at
// it). The collaborators are not owned. No state of its own: any thread.

#include <memory>

#include "app/app.h"
#include "modules/install/data.h"
#include "modules/install/install.h"
#include "modules/install/presets.h"

namespace vekplane::modules::user {
class Module;
}
namespace vekplane::modules::transcodeprofile {
class Module;
}
namespace vekplane::modules::setting {
class Settings;
}
namespace vekplane::modules::stream {
class Module;
}

namespace vekplane::modules::install {

class Module {
 public:
  Module(app::App* app, user::Module* users, transcodeprofile::Module* profiles,
         setting::Settings* settings, stream::Module* stream);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  user::Module* Users;
  transcodeprofile::Module* Profiles;
  setting::Settings* Settings;
  stream::Module* Stream;
  TranscodeProfilePresets Presets;
  InstallAction Install;
  ResetPanelAction ResetPanel;
  GetInstallStatusQuery GetInstallStatus;
};

std::unique_ptr<Module> New(app::App* app, user::Module* users,
                            transcodeprofile::Module* profiles, setting::Settings* settings,
                            stream::Module* stream);

}  // namespace vekplane::modules::install

#endif  // VEKPLANE_MODULES_INSTALL_MODULE_H_
