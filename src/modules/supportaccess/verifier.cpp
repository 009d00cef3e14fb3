/*
 * Turns the configured key text into a 32-byte Ed25519 public key once, in the constructor, and
 * leaves key_ empty on any failure, so both checks then return false. Verify decodes the signature
 * text with the same tolerant Base64 that reads tokens and passes the bytes to VerifyRaw.
 * VerifyRaw builds an OpenSSL key object on each call and runs the one-shot verify over the
 * message.
 */
#include "modules/supportaccess/verifier.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/text.h"
#include "modules/supportaccess/token.h"

namespace vekplane::modules::supportaccess {

SignatureVerifier::SignatureVerifier(std::string_view publicKey) {
  std::string_view text = base::TrimSpace(publicKey);
  if (text.empty()) return;
  std::optional<std::string> raw = DecodeTolerantBase64(text);
  // A key that decodes to 31 or 33 bytes is dropped rather than cut or padded, so key_ stays empty
  // and HasKey reports false.
  if (!raw || raw->size() != kPublicKeyBytes) return;
  std::array<unsigned char, kPublicKeyBytes> key{};
  for (size_t i = 0; i < kPublicKeyBytes; ++i) key[i] = static_cast<unsigned char>((*raw)[i]);
  key_ = key;
}

bool SignatureVerifier::Verify(std::string_view payload, std::string_view signature) const {
  if (!key_) return false;
  std::optional<std::string> sig = DecodeTolerantBase64(signature);
  if (!sig) return false;
  return VerifyRaw(payload, *sig);
}

bool SignatureVerifier::VerifyRaw(std::string_view message, std::string_view signature) const {
  if (!key_ || signature.size() != kSignatureBytes) return false;
  // The unique_ptr deleters free the key and the context on every return path, including the early
  // false returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_->data(), key_->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 takes no digest: the message goes to the one-shot verify whole.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace vekplane::modules::supportaccess
