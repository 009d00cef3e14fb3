#ifndef VEKPLANE_CONFIG_SLUG_H_
#define VEKPLANE_CONFIG_SLUG_H_

// Slug normalises a text to lower-case ASCII letters and digits joined by
// single "-": each character is lower-cased by its simple Unicode mapping,
// every character other than a-z and 0-9 (accented letters included)
// separates, and no "-" is left at either end. "Café TV" gives "caf-tv"; a
// text without any ASCII letter or digit gives "". Pure; any thread.

#include <string>
#include <string_view>

namespace vekplane::config {

std::string Slug(std::string_view text);

}  // namespace vekplane::config

#endif  // VEKPLANE_CONFIG_SLUG_H_
