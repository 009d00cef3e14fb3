#ifndef VEKPLANE_MODULES_SUPPORTACCESS_IDENTITY_H_
#define VEKPLANE_MODULES_SUPPORTACCESS_IDENTITY_H_

// The installation's identity: the text a support link names in "lk" and
// the management server is told. It is a random identifier made once and
// kept in its own owner-only file in the storage folder (STORAGE_PATH, a
// container's writable volume; the base folder may be read-only),
//
//   <storage>/app/installation.id
//
// and read at start-up. It is deliberately not a panel setting: a panel
// reset empties `settings`, and must not turn the server into another one.
//
// Implementations are immutable after construction; any thread.

#include <string>

#include "base/result.h"
#include "config/config.h"

namespace vekplane::modules::supportaccess {

class InstallationIdentity {
 public:
  virtual ~InstallationIdentity() = default;
  virtual std::string InstallationID() const = 0;
};

// An identity whose text is fixed when it is made.
class FixedIdentity final : public InstallationIdentity {
 public:
  explicit FixedIdentity(std::string id) : id_(std::move(id)) {}
  std::string InstallationID() const override { return id_; }

 private:
  std::string id_;
};

// Characters of a new identifier (A-Z, a-z, 0-9).
inline constexpr size_t kInstallationIDLength = 32;

// <storage>/app/installation.id.
std::string InstallationIDPath(const config::Config& config);

// The stored identifier, or one written to InstallationIDPath (0600) the
// first time: the one kept under <base>/storage/app by earlier versions when
// the storage folder is elsewhere and that file holds one, else a new one. An error when the file can neither be read nor
// written: an identity that lived for one run would orphan every link.
Result<std::string> EnsureInstallationID(const config::Config& config);

}  // namespace vekplane::modules::supportaccess

#endif  // VEKPLANE_MODULES_SUPPORTACCESS_IDENTITY_H_
