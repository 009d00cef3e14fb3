#include "support/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vekplane::support {

std::string Random(size_t n) {
  std::string out;
  out.reserve(n);
  // Draws of n bytes, Base64-encoded with "+", "/" and "=" removed: each round
  // yields about 4/3 n usable characters, so one round nearly always suffices.
  const size_t draw = std::min<size_t>(n, 1 << 20);
  std::vector<unsigned char> raw(draw);
  std::vector<unsigned char> b64(4 * ((draw + 2) / 3) + 1);
  while (out.size() < n) {
    if (RAND_bytes(raw.data(), static_cast<int>(draw)) != 1) {
      std::fputs("fatal: the cryptographic random source failed\n", stderr);
      std::abort();
    }
    const int len = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(draw));
    for (int i = 0; i < len && out.size() < n; ++i) {
      const char c = static_cast<char>(b64[static_cast<size_t>(i)]);
      if (c != '+' && c != '/' && c != '=') out += c;
    }
  }
  return out;
}

}  // namespace vekplane::support
