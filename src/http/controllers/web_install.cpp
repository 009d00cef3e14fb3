// The panel's first-run setup form and its submission.

#include <string>

#include "http/controllers/controllers.h"
#include "http/middleware/stack.h"
#include "http/requests/built.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/install/module.h"
#include "web/state.h"

namespace vekplane::http::controllers {

// Builds the setup page from the install module's presets: each preset becomes a four-field map
// for the page, and the default keys are passed as a separate list so the page can tell which ones
// to tick.
Error Controllers::InstallShow(web::Ctx& c) const {
  const modules::install::TranscodeProfilePresets& presets = K->Install->Presets;
  List rows;
  for (const modules::install::Preset& p : presets.All()) {
    rows.push_back(Map{{"Key", p.Key},
                       {"Name", p.Name},
                       {"Label", p.Label},
                       {"AudioBitrateKbps", p.AudioBitrateKbps}});
  }
  List defaults;
  for (const std::string& key : presets.DefaultKeys()) defaults.push_back(key);
  return c.View(200, "install/index", Map{{"Presets", std::move(rows)}, {"DefaultPresets", std::move(defaults)}});
}

// Validates the form and runs the install; either step failing returns its error before anyone is
// signed in.
Error Controllers::InstallStore(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreInstall()));
  VEK_TRY(models::User admin, K->Install->Install.Execute(modules::install::InstallDataFromWeb(v)));
  // Passing true sets the remember-me cookie, as a form sign-in does.
  MW->Login(c, admin, true);
  // Renewing the id only after sign-in means an id the browser held beforehand never becomes a
  // signed-in one.
  if (web::State& s = c.State(); s.Session) s.Session->Regenerate();
  // The first page shell gives the session its API token.
  c.RedirectToRoute("web.dashboard");
  return Error();
}

}  // namespace vekplane::http::controllers
