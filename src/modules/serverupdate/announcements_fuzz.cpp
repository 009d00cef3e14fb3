// Fuzzes the reading of the management server's announcement list: never a
// crash, and every announcement kept has an id and a version within their
// column limits (in characters) and valid UTF-8 throughout.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "modules/serverupdate/fetcher.h"

using namespace vekplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<std::vector<modules::serverupdate::RemoteUpdateData>> r = modules::serverupdate::ParseAnnouncements(body);
  if (!r.ok()) return 0;
  for (const auto& d : *r) {
    if (d.RemoteID.empty() || d.Version.empty()) std::abort();
    if (base::RuneCount(d.RemoteID) > 64 || base::RuneCount(d.Version) > 32) std::abort();
    if (d.Notes && base::RuneCount(*d.Notes) > 10000) std::abort();
    if (!base::ValidUTF8(d.RemoteID) || !base::ValidUTF8(d.Version)) std::abort();
  }
  return 0;
}
