// Fuzzes the Accept-Encoding reading: never crashes, and every quality lies
// between 0 and 1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vekplane;
  std::string in(reinterpret_cast<const char*>(data), size);
  // Header values are split at NUL.
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      values.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const char* coding : {"gzip", "br", "identity"}) {
    double q = http::EncodingQuality(values, coding);
    if (!(q >= 0 && q <= 1)) abort();
  }
  return 0;
}
