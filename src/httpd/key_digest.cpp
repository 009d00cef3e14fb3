#include "httpd/key_digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vekplane::httpd {

KeyDigest DigestKey(std::string_view key) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 is built into every OpenSSL; without it nothing here works.
  if (EVP_Digest(key.data(), key.size(), full, &len, EVP_sha256(), nullptr) != 1 || len < 16) std::abort();
  KeyDigest d;
  std::memcpy(d.data(), full, d.size());
  return d;
}

}  // namespace vekplane::httpd
