// libFuzzer target: SupportTokenDataFromToken over arbitrary tokens. A token
// it accepts must carry the required members within their cuts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "modules/supportaccess/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vekplane::modules::supportaccess;
  std::string_view token(reinterpret_cast<const char*>(data), size);
  std::optional<SupportTokenData> d = SupportTokenDataFromToken(token);
  if (d) {
    if (d->InstallationID.empty() || d->TokenID.empty() || d->ExpiresAt == 0) std::abort();
    if (vekplane::base::RuneCount(d->TokenID) > kMaxTokenIDLength) std::abort();
    if (vekplane::base::RuneCount(d->AgentName) > kMaxAgentNameLength) std::abort();
    if (d->AgentName.empty()) std::abort();
    if (d->Payload.size() + 1 + d->Signature.size() != token.size()) std::abort();
  }
  (void)DecodeTolerantBase64(token);
  return 0;
}
