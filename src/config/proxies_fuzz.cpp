// Fuzzes the trusted-proxy list and the address match: no entry crashes the
// parser, every range it accepts is a network (no host bits) within its
// family's prefix length, and matching any text against it is safe.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/proxies.h"

using namespace vekplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view list = std::string_view(in).substr(0, cut);
  const std::string_view ip = cut == std::string::npos ? list : std::string_view(in).substr(cut + 1);
  for (const config::IPRange& r : config::ParseTrustedProxies(list)) {
    if (r.Bits < 0 || r.Bits > (r.V4 ? 32 : 128)) std::abort();
    for (int bit = r.Bits; bit < 128; ++bit) {
      if (r.Addr[bit / 8] & (0x80 >> (bit % 8))) std::abort();
    }
    (void)r.Contains(ip);
  }
  (void)config::IsLoopbackIP(ip);
  return 0;
}
