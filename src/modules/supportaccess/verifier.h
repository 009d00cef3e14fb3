#ifndef VEKPLANE_MODULES_SUPPORTACCESS_VERIFIER_H_
#define VEKPLANE_MODULES_SUPPORTACCESS_VERIFIER_H_

// SignatureVerifier checks the management server's signature of a support
// link: plain Ed25519 (RFC 8032, no context, no pre-hash) of the payload's
// bytes under one public key, given as Base64 in either alphabet, padded or
// not, with surrounding white space ignored. Fails closed: without a key,
// or with one that does not decode or is not 32 bytes long, nothing
// verifies.
//
// Immutable after construction; any thread.

#include <array>
#include <optional>
#include <string_view>

namespace vekplane::modules::supportaccess {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSignatureBytes = 64;

class SignatureVerifier {
 public:
  // From the configured key text (SUPPORT_LINK_PUBLIC_KEY).
  explicit SignatureVerifier(std::string_view publicKey);

  // Whether a key is usable.
  bool HasKey() const { return key_.has_value(); }

  // True when `signature` decodes (tolerant Base64) to 64 bytes that are a
  // valid Ed25519 signature of the bytes of `payload` under the key.
  bool Verify(std::string_view payload, std::string_view signature) const;
  // The same over raw signature bytes.
  bool VerifyRaw(std::string_view message, std::string_view signature) const;

 private:
  std::optional<std::array<unsigned char, kPublicKeyBytes>> key_;
};

}  // namespace vekplane::modules::supportaccess

#endif  // VEKPLANE_MODULES_SUPPORTACCESS_VERIFIER_H_
