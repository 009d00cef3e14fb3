#include "config/slug.h"

#include "base/text.h"

namespace vekplane::config {

std::string Slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_dash = false;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    i += r.width;
    char32_t c = (r.r == base::kReplacementChar && r.width == 1) ? r.r : base::ToLowerRune(r.r);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A run of separators writes one "-", and none before the first kept
      // character, so nothing needs trimming at the start.
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += static_cast<char>(c);
    } else {
      pending_dash = true;
    }
  }
  return out;
}

}  // namespace vekplane::config
