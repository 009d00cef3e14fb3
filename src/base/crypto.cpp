/*
 * Wraps OpenSSL's libcrypto for digests, HMAC and the constant-time comparison, and converts hex
 * by hand with the header's HexDigit and HexValue. Digests come back as raw byte strings, and the
 * Hex variants pass them through HexEncode. A failure inside OpenSSL aborts instead of returning.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace vekplane::base {

namespace {

// Views the same bytes as unsigned without copying them.
std::span<const unsigned char> Bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digest; len receives the digest size, 20 for SHA-1 and 32 for SHA-256.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // SHA-1 and SHA-256 are built into every OpenSSL; losing them leaves no
    // safe answer.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length difference returns early; CRYPTO_memcmp reads every byte whatever they hold.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void AppendHex(std::string& out, std::span<const unsigned char> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char b : bytes) {
    // High nibble first, so byte 0x4A becomes "4a".
    out += HexDigit(b >> 4);
    out += HexDigit(b);
  }
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

std::string HexEncode(std::string_view bytes) { return HexEncode(Bytes(bytes)); }

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "4A" gives 4*16+10 = 74.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC fills mac and sets len, which is 32 for SHA-256.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
    // HMAC-SHA256 is built into every OpenSSL; an unsigned answer is no option.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

}  // namespace vekplane::base
