#ifndef VEKPLANE_TESTING_ED25519_SIGNER_H_
#define VEKPLANE_TESTING_ED25519_SIGNER_H_

// An Ed25519 key pair made through OpenSSL, standing in for the management
// server that signs support links. Header-only: the tests that use it link
// OpenSSL through the code they test.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace vekplane::testing {

class Ed25519Signer {
 public:
  Ed25519Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(k);
  }
  // The public key as padded standard Base64.
  std::string PublicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) return "";
    return base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  // The raw 64-byte signature of `message`; "" when signing fails.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!key_ || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      return "";
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace vekplane::testing

#endif  // VEKPLANE_TESTING_ED25519_SIGNER_H_
