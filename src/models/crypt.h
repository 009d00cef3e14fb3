#ifndef VEKPLANE_MODELS_CRYPT_H_
#define VEKPLANE_MODELS_CRYPT_H_

// The encryption of secrets kept in the database (webhook signing secrets,
// the Telegram bot token setting). Stored form:
//
//   "enc:" + standard Base64 (padded) of nonce (12 bytes) || ciphertext || tag (16 bytes)
//
// AES-256-GCM without associated data, under the SHA-256 of APP_KEY (of its
// decoded bytes when APP_KEY is "base64:" followed by valid Base64). With
// APP_KEY empty a secret is stored as it stands; a stored text that is not
// in the "enc:" form, or that does not open, is read back unchanged, so
// values written in the clear earlier keep working.
//
// APP_KEY is read from the process-wide configuration on every call. Pure
// apart from that and the random source; any thread.

#include <array>
#include <string>
#include <string_view>

namespace vekplane::models {

inline constexpr std::string_view kEncryptedPrefix = "enc:";

// The AES key derived from `appKey` (see above).
std::array<unsigned char, 32> cryptKey(std::string_view appKey);

// The text to store for `plain`: unchanged when APP_KEY is empty, else the
// "enc:" form with a fresh random nonce. A failing random source stops the
// process: while APP_KEY is set a secret is never stored in the clear.
std::string EncryptSecret(std::string_view plain);

// What a stored text opens to.
struct OpenedSecret {
  // The plain secret, or the stored text unchanged when it did not open.
  std::string text;
  // The stored text is in the "enc:" form but does not open under the
  // current key (not Base64, too short, wrong key or altered): `text` is
  // then not the secret and must not be used as one.
  bool undecryptable = false;
};
OpenedSecret OpenSecret(std::string_view stored);

// OpenSecret(stored).text: never fails.
std::string DecryptSecret(std::string_view stored);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_CRYPT_H_
