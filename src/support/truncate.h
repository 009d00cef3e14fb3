#ifndef VEKPLANE_SUPPORT_TRUNCATE_H_
#define VEKPLANE_SUPPORT_TRUNCATE_H_

// Truncate cuts a text to at most n characters (UTF-8 code points; a byte
// that is not valid UTF-8 counts as one). A text that fits comes back byte
// for byte; a cut text has each invalid byte replaced by U+FFFD. A negative n
// keeps every character (still replacing invalid bytes). No ellipsis. Pure.

#include <cstdint>
#include <string>
#include <string_view>

namespace vekplane::support {

std::string Truncate(std::string_view text, int64_t n);

}  // namespace vekplane::support

#endif  // VEKPLANE_SUPPORT_TRUNCATE_H_
