/*
 * Runs a support link through its checks in a fixed order, and every failure comes back as a 403
 * through refuse. Only the cache Add spends the link, so any refusal before it leaves the link
 * usable. The action reads the settings, verifier, identity, config, cache and database through
 * its Module pointer, and then records the login event.
 */
#include "modules/supportaccess/open_support_session.h"

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "clock/clock.h"
#include "enums/enums.h"
#include "httpx/errors.h"
#include "modules/event/module.h"
#include "modules/setting/settings.h"
#include "modules/supportaccess/module.h"

namespace vekplane::modules::supportaccess {

namespace {

Error refuse(std::string message) { return httpx::Abort(403, std::move(message)); }

}  // namespace

Result<models::User> OpenSupportSessionAction::Execute(
    const std::optional<SupportTokenData>& data) const {
  if (!data) return refuse("Malformed support link");
  if (!m_->Settings->GetBool("support_access_enabled"))
    return refuse("Support access is disabled in this panel");
  if (!m_->Verifier->Verify(data->Payload, data->Signature))
    return refuse("Support link signature does not verify");
  if (!base::ConstantTimeEqual(data->InstallationID, m_->Identity->InstallationID()))
    return refuse("Support link was issued for another server");

  const int64_t now = clock::Unix();
  const int64_t maxAge = m_->App->Config.SupportLinkMaxTTL;
  // exp - now cannot overflow once exp >= now is known; now + maxAge is
  // compared the same way so that a huge configured age cannot overflow.
  if (data->ExpiresAt < now || data->ExpiresAt - now > maxAge)
    return refuse("Support link has expired");

  // Example: a link expiring 10 s from now gets a 60 s mark, and one expiring in 600 s gets a 600
  // s mark, so the mark lasts at least until exp.
  const int64_t life = std::max(kMinMarkSeconds, data->ExpiresAt - now);
  if (!m_->App->Cache->Add(std::string(kMarkPrefix) + data->TokenID, Value(int64_t{1}),
                           std::chrono::seconds(life)))
    return refuse("Support link has already been used");

  // A database error here is returned as it is, not as a 403, and the link has already been spent
  // by then.
  VEK_TRY(std::optional<models::User> admin, models::OldestUser(m_->App->Q));
  if (!admin) return refuse("The panel has no administrator yet");

  (void)m_->Events->RecordEvent.Execute(
      enums::EventLevel::kWarn, "support.login",
      "Support session opened by " + data->AgentName + " (management server)");
  return *admin;
}

}  // namespace vekplane::modules::supportaccess
