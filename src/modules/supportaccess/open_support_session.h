#ifndef VEKPLANE_MODULES_SUPPORTACCESS_OPEN_SUPPORT_SESSION_H_
#define VEKPLANE_MODULES_SUPPORTACCESS_OPEN_SUPPORT_SESSION_H_

// OpenSupportSessionAction decides a support link: the administrator to sign
// in, or a 403 refusal. Checks, in this order:
//   1. no token data                      "Malformed support link"
//   2. support_access_enabled is off      "Support access is disabled in this panel"
//   3. the signature does not verify      "Support link signature does not verify"
//   4. "lk" is not this installation      "Support link was issued for another server"
//   5. exp < now or exp > now + max age   "Support link has expired"
//   6. the link was spent already         "Support link has already been used"
//   7. no user exists                     "The panel has no administrator yet"
// The link is spent at step 6 by adding the cache mark "support-link:" +
// jti (holding 1) for max(60, exp - now) seconds; the cache's Add is one
// atomic step in both stores, so the same link sent twice at once opens one
// session. A link that then fails at step 7 stays spent. Success records the
// WARN event "support.login" and returns the oldest administrator.
//
// Holds only a pointer to its Module; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/user.h"
#include "modules/supportaccess/token.h"

namespace vekplane::modules::supportaccess {

class Module;

inline constexpr std::string_view kMarkPrefix = "support-link:";
// The shortest life of a one-time mark, seconds.
inline constexpr int64_t kMinMarkSeconds = 60;

class OpenSupportSessionAction {
 public:
  explicit OpenSupportSessionAction(Module* m) : m_(m) {}

  // The administrator to sign in, an httpx::HTTPError 403 with one of the
  // seven messages above, or the database's error of reading the oldest
  // administrator.
  Result<models::User> Execute(const std::optional<SupportTokenData>& data) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::supportaccess

#endif  // VEKPLANE_MODULES_SUPPORTACCESS_OPEN_SUPPORT_SESSION_H_
