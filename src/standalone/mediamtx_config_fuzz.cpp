// Patches arbitrary text as an existing mediamtx.yml: a second patch must
// change nothing, and lines are only ever replaced, never added or removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standalone/mediamtx_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the settings, the rest is the file.
  unsigned pick = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  vekplane::standalone::MediaMtxSettings s{(pick & 1) ? "1996" : "", (pick & 2) ? "a\"b\\c" : "plain",
                                           "/rec", (pick & 4) ? "203.0.113.7" : "localhost"};
  if (vekplane::standalone::CheckMediaMtxSettings(s)) std::abort();
  std::string once = vekplane::standalone::PatchMediaMtxConfig(text, s);
  std::string twice = vekplane::standalone::PatchMediaMtxConfig(once, s);
  if (once != twice) std::abort();
  // Line count is kept: lines are replaced, never added or removed.
  size_t before = 0, after = 0;
  for (char c : text) before += c == '\n';
  for (char c : once) after += c == '\n';
  if (before != after) std::abort();
  return 0;
}
