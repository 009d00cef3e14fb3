#ifndef VEKPLANE_BASE_CRYPTO_H_
#define VEKPLANE_BASE_CRYPTO_H_

// The small cryptographic and byte-text primitives every package shares,
// each written once: a constant-time comparison, hex digits both ways, SHA-1
// and SHA-256 digests and HMAC-SHA256 (OpenSSL's libcrypto underneath).
// Pure; thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vekplane::base {

// True when `a` and `b` hold the same bytes. Texts of different lengths
// differ at once; texts of one length are compared over all of their bytes,
// so the time taken does not tell where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// ---- hex ----
// The one hex digit table: lower-case digits, then upper-case ones.
inline constexpr char kHexDigits[] = "0123456789abcdef0123456789ABCDEF";

// The hex digit of the low four bits of `v`.
constexpr char HexDigit(unsigned v) { return kHexDigits[v & 15]; }
constexpr char UpperHexDigit(unsigned v) { return kHexDigits[16 + (v & 15)]; }

// The value (0 to 15) of a hex digit of either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits a byte.
void AppendHex(std::string& out, std::span<const unsigned char> bytes);
std::string HexEncode(std::span<const unsigned char> bytes);
std::string HexEncode(std::string_view bytes);
// The bytes written by an even count of hex digits of either case; none for
// an odd count or a byte that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// ---- digests ----
inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kSha256Size = 32;

// The raw digest bytes.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
// The digest as lower-case hex (40 and 64 digits).
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`: raw bytes, and as lower-case hex.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_CRYPTO_H_
