#ifndef VEKPLANE_MODULES_INSTALL_INSTALL_H_
#define VEKPLANE_MODULES_INSTALL_INSTALL_H_

// The use cases of the first-run installation and the panel reset.
//
// Installed means that a user exists; nothing else is stored about it. The
// installation and its "already installed" test are one transaction that
// excludes other installations, so two setup forms sent at the same moment
// install once. The reset empties every data table in one transaction and
// then ends every session, empties the cache, removes the watermark images
// and reconciles MediaMTX with the empty catalogue; only the wipe can fail
// it.
//
// Each use case holds only a pointer to its Module and keeps no state; any
// thread.

#include "base/error.h"
#include "base/result.h"
#include "models/user.h"
#include "modules/install/data.h"

namespace vekplane::modules::install {

class Module;

class GetInstallStatusQuery {
 public:
  explicit GetInstallStatusQuery(Module* m) : m_(m) {}
  // The status, or the database's error.
  Result<InstallStatusData> Execute() const;

 private:
  Module* m_;
};

class InstallAction {
 public:
  explicit InstallAction(Module* m) : m_(m) {}
  // In one transaction: 403 "The panel is already installed" when a user
  // exists; else the administrator, then each chosen preset whose suffix no
  // profile has yet (unknown keys and taken suffixes are passed over), then
  // the panel name when given. Any error rolls everything back and is
  // returned. After the commit the cached settings are dropped, so the new
  // name shows at once. Records no event and does not touch MediaMTX.
  Result<models::User> Execute(const InstallData& data) const;

 private:
  Module* m_;
};

class ResetPanelAction {
 public:
  explicit ResetPanelAction(Module* m) : m_(m) {}
  // Wipes every data table and the settings in one transaction (its error is
  // returned and nothing else happens), then flushes the cache and the
  // session store, removes app/private/<watermark folder> under the storage
  // folder, and reconciles MediaMTX; a failure of the reconciliation is only
  // logged ("reset: MediaMTX paths not removed: ...").
  Error Execute() const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::install

#endif  // VEKPLANE_MODULES_INSTALL_INSTALL_H_
