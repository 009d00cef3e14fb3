// Fuzzes media type parsing and checks the shape of what it accepts: a
// lower-case type of one or two tokens and lower-case parameter names (a
// name may be empty when a continuation such as "*0*" has no base name, as
// with the platform's parser).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "httpx/media_type.h"

using namespace vekplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  Result<httpx::MediaType> mt = httpx::ParseMediaType(in);
  if (!mt.ok()) return 0;
  if (mt->Type.empty() || mt->Type != base::ToLowerASCII(mt->Type)) std::abort();
  if (mt->Type.find_first_of(" \t;=\"") != std::string::npos) std::abort();
  for (const auto& [k, v] : mt->Params) {
    if (k != base::ToLowerASCII(k)) std::abort();
  }
  return 0;
}
