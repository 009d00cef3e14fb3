/*
 * Only a panel name that is non-empty after trimming is kept; otherwise PanelName stays unset and
 * no setting gets written.
 */
#include "modules/install/data.h"

namespace vekplane::modules::install {

InstallData InstallDataFromWeb(const httpx::Validated& v) {
  InstallData d;
  d.Admin = user::CreateUserDataFromAdmin(v);
  d.ProfilePresets = v.UniqueStrings("profiles");
  std::string name = v.Trimmed("panel_name");
  if (!name.empty()) d.PanelName = std::move(name);
  return d;
}

}  // namespace vekplane::modules::install
