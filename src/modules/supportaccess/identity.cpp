#include "modules/supportaccess/identity.h"

#include <filesystem>

#include "app/app_key.h"
#include "app/owner_file.h"
#include "support/random.h"

namespace vekplane::modules::supportaccess {

std::string InstallationIDPath(const config::Config& config) {
  return (std::filesystem::path(app::AppKeyPath(config)).parent_path() / "installation.id")
      .string();
}

Result<std::string> EnsureInstallationID(const config::Config& config) {
  return app::ReadOrCreateOwnerFile(InstallationIDPath(config), "installation identity",
                                    [] { return support::Random(kInstallationIDLength); });
}

}  // namespace vekplane::modules::supportaccess
