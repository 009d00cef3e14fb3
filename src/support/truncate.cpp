/*
 * Returns a text that fits as it stands; otherwise re-emits the first n code points, or all of
 * them for a negative n, decoding one at a time.
 */
#include "support/truncate.h"

#include "base/text.h"

namespace vekplane::support {

std::string Truncate(std::string_view s, int64_t n) {
  const size_t count = base::RuneCount(s);
  if (n >= 0 && static_cast<uint64_t>(n) >= count) return std::string(s);
  const size_t keep = n < 0 ? count : static_cast<size_t>(n);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t k = 0; k < keep; ++k) {
    base::Rune r = base::DecodeRune(s, i);
    // A width-1 U+FFFD is an invalid byte; it is written out encoded.
    if (r.r == base::kReplacementChar && r.width == 1) {
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace vekplane::support
