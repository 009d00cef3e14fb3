/*
 * Seals and opens stored secrets with AES-256-GCM through OpenSSL. EncryptSecret reads APP_KEY
 * from the process-wide configuration and derives a 32-byte key with cryptKey. seal then lays out
 * a random nonce, the ciphertext and the tag in one string, which EncryptSecret Base64-encodes
 * behind kEncryptedPrefix. OpenSecret undoes those steps, and open checks the tag; any failing
 * step leaves the stored text as it stands and sets undecryptable. No state is kept between calls,
 * so a new APP_KEY applies from the next call on.
 */
#include "models/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/crypto.h"
#include "config/config.h"

namespace vekplane::models {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kBase64KeyPrefix = "base64:";

// Frees the context on every return path, including open's early nullopt returns.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::array<unsigned char, 32> sha256(std::string_view data) {
  const std::string digest = base::Sha256(data);
  std::array<unsigned char, 32> out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Nonce || ciphertext || tag.
std::string seal(const std::array<unsigned char, 32>& key, std::string_view plain) {
  // GCM ciphertext is as long as the plain text, so the body fits exactly: a 15-byte secret makes
  // 12 + 15 + 16 = 43 bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Stops the process instead of returning, so no value with a bad nonce or in the clear is ever
  // stored.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  Cipher ctx(EVP_CIPHER_CTX_new());
  unsigned char* body = nonce + kNonceSize;
  int len = 0;
  int total = 0;
  // Only allocation failures can make these fail; storing the secret in the
  // clear instead is not an option.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
    std::abort();
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1) std::abort();
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + total) != 1) {
    std::abort();
  }
  return out;
}

std::optional<std::string> open(const std::array<unsigned char, 32>& key, std::string_view sealed) {
  // Anything under 28 bytes cannot hold a nonce and a tag; exactly 28 bytes is a sealed empty
  // secret.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1) {
    return std::nullopt;
  }
  std::string plain(body.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes(body), static_cast<int>(body.size())) != 1) {
    return std::nullopt;
  }
  int total = len;
  // The tag has to be set before DecryptFinal, which is where GCM checks it. A wrong key or any
  // altered byte fails there, and the decrypted bytes are thrown away.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &len) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(total + len));
  return plain;
}

}  // namespace

std::array<unsigned char, 32> cryptKey(std::string_view appKey) {
  // Only a valid Base64 rest counts. For "base64:not*base64" the decode fails, and the whole text,
  // prefix included, is hashed instead.
  if (appKey.size() >= kBase64KeyPrefix.size() && appKey.starts_with(kBase64KeyPrefix)) {
    if (std::optional<std::string> raw =
            base::Base64Decode(appKey.substr(kBase64KeyPrefix.size()))) {
      return sha256(*raw);
    }
  }
  return sha256(appKey);
}

std::string EncryptSecret(std::string_view plain) {
  const std::string appKey = config::Get()->App.Key;
  if (appKey.empty()) return std::string(plain);
  return std::string(kEncryptedPrefix) + base::Base64Encode(seal(cryptKey(appKey), plain));
}

OpenedSecret OpenSecret(std::string_view stored) {
  OpenedSecret out{std::string(stored), false};
  // Text without the prefix, such as a value written while APP_KEY was empty, comes back unchanged
  // and not flagged.
  if (!stored.starts_with(kEncryptedPrefix)) return out;
  std::optional<std::string> sealed = base::Base64Decode(stored.substr(kEncryptedPrefix.size()));
  std::optional<std::string> plain;
  // A failed decode leaves plain empty, so a prefixed text that is not Base64 is flagged just like
  // a wrong key.
  if (sealed) plain = open(cryptKey(config::Get()->App.Key), *sealed);
  if (plain) {
    out.text = std::move(*plain);
  } else {
    out.undecryptable = true;
  }
  return out;
}

std::string DecryptSecret(std::string_view stored) { return OpenSecret(stored).text; }

}  // namespace vekplane::models
