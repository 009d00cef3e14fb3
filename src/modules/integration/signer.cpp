/*
 * Signs a webhook body as "sha256=" plus the hex HMAC-SHA256 under the secret. Verification
 * recomputes that signature and compares it in constant time.
 */
#include "modules/integration/signer.h"

#include "base/crypto.h"

namespace vekplane::modules::integration {

std::string WebhookSigner::Sign(std::string_view body, std::string_view secret) const {
  return "sha256=" + base::HmacSha256Hex(secret, body);
}

bool WebhookSigner::Verify(std::string_view body, std::string_view secret,
                           std::string_view signature) const {
  return base::ConstantTimeEqual(Sign(body, secret), signature);
}

}  // namespace vekplane::modules::integration
