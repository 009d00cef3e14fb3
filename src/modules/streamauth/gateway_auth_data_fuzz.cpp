// Any bytes as the original URI: a parse either refuses or gives a request
// whose kind, leaf and file have the accepted forms.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/streamauth/gateway_auth_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vekplane::modules::streamauth;
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  std::optional<GatewayAuthData> d = GatewayAuthDataFromOriginalURI(uri, "203.0.113.9", "fuzz");
  if (!d) return 0;
  static const RE2 leaf("^[a-z0-9][a-z0-9_-]*$");
  static const RE2 file("^[A-Za-z0-9_.-]+$");
  if (d->Kind != "live" && d->Kind != "dvr") std::abort();
  if (!RE2::FullMatch(d->Leaf, leaf) || !RE2::FullMatch(d->File, file)) std::abort();
  for (const auto& [key, value] : d->Query) {
    if (key.find('[') != std::string::npos) std::abort();
  }
  if (d->SessionKey().size() != 40) std::abort();
  return 0;
}
