// Fuzzes the `.env` reader: any bytes must parse without a crash, every
// pair handed out must have a non-empty key without surrounding blanks.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/text.h"
#include "entry/dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  vekplane::entry::ParseDotEnv(in, [](std::string_view key, std::string_view value) {
    if (key.empty() || vekplane::base::TrimSpace(key).size() != key.size()) std::abort();
    if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
      std::abort();
    }
  });
  return 0;
}
