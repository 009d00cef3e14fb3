#include "modules/integration/signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace vekplane::modules::integration {

std::string WebhookSigner::Sign(std::string_view body, std::string_view secret) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
           &len) == nullptr) {
    // HMAC-SHA256 is built into every OpenSSL; an unsigned delivery is no option.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

bool WebhookSigner::Verify(std::string_view body, std::string_view secret,
                           std::string_view signature) const {
  const std::string want = Sign(body, secret);
  if (want.size() != signature.size()) return false;
  return CRYPTO_memcmp(want.data(), signature.data(), want.size()) == 0;
}

}  // namespace vekplane::modules::integration
