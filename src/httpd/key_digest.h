#ifndef VEKPLANE_HTTPD_KEY_DIGEST_H_
#define VEKPLANE_HTTPD_KEY_DIGEST_H_

// KeyDigest is a fixed-size stand-in for a key built from request text (a
// path and a client address, say), for tables that live across requests:
// an entry costs the same whatever the client sent. The first 16 bytes of
// the key's SHA-256, so that a client cannot make two keys collide.
//
//   std::unordered_map<KeyDigest, Entry, KeyDigestHash> table;
//   table[DigestKey(path + "|" + ip)] = ...;

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace vekplane::httpd {

using KeyDigest = std::array<unsigned char, 16>;

KeyDigest DigestKey(std::string_view key);

// The digest is uniformly spread already: its first bytes are its hash.
struct KeyDigestHash {
  size_t operator()(const KeyDigest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_KEY_DIGEST_H_
