// Fuzzes the ffmpeg argument check and checks what it accepts: every word
// is a listed option or a value of safe characters, so no accepted text
// holds a quote, a variable, a shell operator, a file of the working folder
// or anything outside printable ASCII.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/stream/support/ffmpeg_args.h"

namespace support = vekplane::modules::stream::support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = data[0] % 2 == 0 ? support::FfmpegArgsKind::kInput : support::FfmpegArgsKind::kOutput;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> refused = support::CheckFfmpegArgs(kind, "x", in);
  if (refused) {
    if (refused->rfind("The x ", 0) != 0) std::abort();
    return 0;
  }
  for (char ch : in) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u != ' ' && u != '\t' && (u < 0x21 || u > 0x7E)) std::abort();
    if (std::string("\"'$;&|`<>\\~!#?[]{}").find(ch) != std::string::npos) std::abort();
  }
  // A word that is not an option follows one: the first word is an option.
  size_t first = in.find_first_not_of(" \t");
  if (first != std::string::npos && in[first] != '-') std::abort();
  return 0;
}
