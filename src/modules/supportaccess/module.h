#ifndef VEKPLANE_MODULES_SUPPORTACCESS_MODULE_H_
#define VEKPLANE_MODULES_SUPPORTACCESS_MODULE_H_

// Module is the support login: the maker's support staff open a panel
// through a link that the management server signs for one installation,
// that expires and that works once (token.h, verifier.h,
// open_support_session.h).
//
//   supportaccess::Module m(app, settings, events, &verifier, &identity);
//   Result<models::User> admin =
//       m.OpenSupportSession.Execute(supportaccess::SupportTokenDataFromToken(token));
//
// Built once by the kernel; not copyable or movable (the use case points at
// it). The collaborators are not owned. No state of its own: any thread.

#include <memory>

#include "app/app.h"
#include "modules/supportaccess/identity.h"
#include "modules/supportaccess/open_support_session.h"
#include "modules/supportaccess/token.h"
#include "modules/supportaccess/verifier.h"

namespace vekplane::modules::setting {
class Settings;
}
namespace vekplane::modules::event {
class Module;
}

namespace vekplane::modules::supportaccess {

class Module {
 public:
  Module(app::App* app, setting::Settings* settings, event::Module* events,
         const SignatureVerifier* verifier, const InstallationIdentity* identity);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  setting::Settings* Settings;
  event::Module* Events;
  const SignatureVerifier* Verifier;
  const InstallationIdentity* Identity;
  OpenSupportSessionAction OpenSupportSession;
};

std::unique_ptr<Module> New(app::App* app, setting::Settings* settings, event::Module* events,
                            const SignatureVerifier* verifier,
                            const InstallationIdentity* identity);

}  // namespace vekplane::modules::supportaccess

#endif  // VEKPLANE_MODULES_SUPPORTACCESS_MODULE_H_
