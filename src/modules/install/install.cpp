#include "modules/install/install.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.h"
#include "httpx/errors.h"
#include "models/setting.h"
#include "models/transcode_profile.h"
#include "modules/install/module.h"
#include "modules/setting/settings.h"
#include "modules/stream/module.h"
#include "modules/transcodeprofile/data.h"
#include "modules/user/data.h"
#include "support/logline.h"

namespace vekplane::modules::install {

namespace {

// Under PostgreSQL, makes the caller's transaction the only one that may
// write `users` until it ends (the mode conflicts with itself and with every
// row write, not with plain reads). SQLite needs nothing: a transaction
// holds the only connection.
Error lockUsers(const models::Q& tx) {
  if (!tx.DB->IsPostgres()) return Error();
  return tx.Exec("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE").error();
}

// The watermark folder's name with "/" trimmed at both ends; empty when
// nothing is to be removed.
std::string watermarkFolder(const config::Config& c) {
  std::string_view name = c.Stream.Watermark.Directory;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

// Removes app/private/<watermark folder> under the storage folder; never
// app/private itself, nor anything outside it. Failures are ignored.
void removeWatermarks(const app::App& app) {
  const std::string name = watermarkFolder(app.Config);
  if (name.empty()) return;
  const std::string root = app.Storage("app/private");
  Result<std::string> dir = app.StorageConfined("app/private/" + name);
  if (!dir.ok() || !dir->starts_with(root + "/")) return;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace

Result<InstallStatusData> GetInstallStatusQuery::Execute() const {
  InstallStatusData s;
  VEK_TRY(s.HasAdmin, models::UsersExist(m_->App->Q));
  VEK_TRY(s.HasTranscodeProfiles, models::TranscodeProfilesExist(m_->App->Q));
  return s;
}

Result<models::User> InstallAction::Execute(const InstallData& data) const {
  // Hashed before the transaction: bcrypt takes long, and the transaction
  // holds the users lock (or SQLite's only connection) meanwhile.
  VEK_TRY(std::string hash, user::HashPassword(data.Admin.Password));

  std::optional<models::User> admin;
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    // The test belongs inside the transaction, behind the lock: two forms
    // sent at once would otherwise both find no administrator.
    VEK_RETURN_IF_ERROR(lockUsers(tx));
    VEK_TRY(bool installed, models::UsersExist(tx));
    if (installed) return httpx::Abort(403, "The panel is already installed");

    models::Attrs a;
    a.Set("name", data.Admin.Name).Set("email", data.Admin.Email).Set("password", hash);
    VEK_TRY(admin, models::CreateUser(tx, a));
    if (!admin) return Error("install: the new administrator cannot be read back");

    for (const std::string& key : data.ProfilePresets) {
      // An unknown key would make a profile without name or suffix.
      if (!m_->Presets.Has(key)) continue;
      VEK_TRY(bool taken, models::TranscodeProfileSuffixExists(tx, key));
      if (taken) continue;
      models::Attrs p = m_->Presets.ToCreateData(key).ToAttrs();
      VEK_TRY(std::optional<models::TranscodeProfile> made, models::CreateTranscodeProfile(tx, p));
      (void)made;
    }

    if (data.PanelName) VEK_RETURN_IF_ERROR(models::SettingPut(tx, "panel_name", *data.PanelName));
    return Error();
  })));

  m_->App->Cache->Forget(setting::kCacheKey);
  return *admin;
}

Error ResetPanelAction::Execute() const {
  app::App& app = *m_->App;
  VEK_RETURN_IF_ERROR(
      app.Catalogue.AfterWrite(app.Q.Transaction([](models::Q tx) -> Error { return tx.WipeAllData(); })));

  app.Cache->Flush();
  app.Sessions->Store->Flush();
  removeWatermarks(app);
  if (Result<stream::SyncResult> r = m_->Stream->SyncAllChannels.Execute(); !r.ok())
    support::LogLine("reset: MediaMTX paths not removed: " + r.error().Message());
  return Error();
}

}  // namespace vekplane::modules::install
