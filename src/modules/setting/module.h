#ifndef VEKPLANE_MODULES_SETTING_MODULE_H_
#define VEKPLANE_MODULES_SETTING_MODULE_H_

// Module is the admin side of the panel settings: the masked view
// (GetSettingsQuery) and the update (UpdateSettingsAction) over the shared
// store (settings.h). The bot token never leaves in full: the view shows
// eight "•" and its last four characters, and a form that sends that mask
// back leaves the stored token alone (an empty token clears it).
//
// Built once by the kernel with New; not copyable or movable (the use
// cases point at it). No state of its own: any thread.

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/value.h"
#include "httpx/validated.h"
#include "modules/setting/settings.h"

namespace vekplane::modules::setting {

class Module;

// Eight U+2022 BULLET characters.
inline constexpr std::string_view kMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80"
    "\xA2";

struct UpdateSettingsData {
  Object Values;
};

// The allowed keys present in the input, in the allowed order; the bot
// token is left out when it begins with two bullets (the mask sent back
// unchanged). A null token stays in and clears the stored one.
UpdateSettingsData UpdateSettingsDataFromAdmin(const httpx::Validated& v,
                                               const std::vector<std::string>& allowed);

class GetSettingsQuery {
 public:
  explicit GetSettingsQuery(Module* m) : m_(m) {}
  // The 15 settings with each secret masked, then "<secret>_set" (whether
  // it is set) after them.
  Object Execute() const;

 private:
  Module* m_;
};

class UpdateSettingsAction {
 public:
  explicit UpdateSettingsAction(Module* m) : m_(m) {}
  // Null becomes ""; booleans stay; other values become booleans for
  // boolean settings and texts otherwise; then Put.
  Error Execute(const UpdateSettingsData& data) const;

 private:
  Module* m_;
};

class Module {
 public:
  Module(app::App* app, setting::Settings* settings);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  setting::Settings* Settings;
  GetSettingsQuery GetSettings;
  UpdateSettingsAction UpdateSettings;
};

std::unique_ptr<Module> New(app::App* app, setting::Settings* settings);

}  // namespace vekplane::modules::setting

#endif  // VEKPLANE_MODULES_SETTING_MODULE_H_
