#ifndef VEKPLANE_MODULES_INTEGRATION_SIGNER_H_
#define VEKPLANE_MODULES_INTEGRATION_SIGNER_H_

// WebhookSigner makes the "X-VEK-Signature" value of a webhook delivery:
// "sha256=" followed by the lower-case hex HMAC-SHA256, keyed with the
// endpoint's secret, of the exact body bytes. Verify states the check a
// receiver makes. Stateless; any thread.

#include <string>
#include <string_view>

namespace vekplane::modules::integration {

class WebhookSigner {
 public:
  // 71 characters.
  std::string Sign(std::string_view body, std::string_view secret) const;
  // Equal to Sign(body, secret): false for another length, otherwise
  // compared in constant time.
  bool Verify(std::string_view body, std::string_view secret, std::string_view signature) const;
};

}  // namespace vekplane::modules::integration

#endif  // VEKPLANE_MODULES_INTEGRATION_SIGNER_H_
