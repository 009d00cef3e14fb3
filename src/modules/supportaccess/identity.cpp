#include "modules/supportaccess/identity.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/owner_file.h"
#include "base/text.h"
#include "support/random.h"

namespace vekplane::modules::supportaccess {

namespace {

// Where earlier versions kept the identifier: under the base folder's own
// storage folder, whatever the storage setting.
std::string LegacyPath(const config::Config& config) {
  return base::JoinPath({config.BasePath, "storage", "app", "installation.id"});
}

// The trimmed content of a file; empty when it cannot be read.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return std::string(base::TrimSpace(s.str()));
}

}  // namespace

std::string InstallationIDPath(const config::Config& config) {
  return base::JoinPath({config.StoragePath, "app", "installation.id"});
}

Result<std::string> EnsureInstallationID(const config::Config& config) {
  const std::string path = InstallationIDPath(config);
  const std::string legacy = LegacyPath(config);
  return app::ReadOrCreateOwnerFile(path, "installation identity", [&] {
    // An installation whose storage moved keeps the identity its support
    // links name.
    if (legacy != path) {
      if (std::string kept = ReadTrimmed(legacy); !kept.empty()) return kept;
    }
    return support::Random(kInstallationIDLength);
  });
}

}  // namespace vekplane::modules::supportaccess
