#ifndef VEKPLANE_MODULES_INSTALL_DATA_H_
#define VEKPLANE_MODULES_INSTALL_DATA_H_

// The input of the first-run installation and the installation status.
// Plain values.

#include <optional>
#include <string>
#include <vector>

#include "httpx/validated.h"
#include "modules/user/data.h"

namespace vekplane::modules::install {

struct InstallData {
  user::CreateUserData Admin;
  std::optional<std::string> PanelName;  // absent: the setting is not written
  std::vector<std::string> ProfilePresets;  // preset keys, in the order chosen
};

struct InstallStatusData {
  bool HasAdmin = false;              // at least one user exists
  bool HasTranscodeProfiles = false;  // at least one transcode profile exists

  // Profiles do not matter: a panel without an administrator is not
  // installed.
  bool NeedsInstallation() const { return !HasAdmin; }
};

// From the setup form: the administrator as user::CreateUserDataFromAdmin
// makes it (e-mail trimmed and lower-cased), "profiles" without repeats in
// first-seen order, "panel_name" trimmed and absent when empty.
InstallData InstallDataFromWeb(const httpx::Validated& v);

}  // namespace vekplane::modules::install

#endif  // VEKPLANE_MODULES_INSTALL_DATA_H_
