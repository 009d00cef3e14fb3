#ifndef VEKPLANE_CONFIG_PUBLIC_HOST_H_
#define VEKPLANE_CONFIG_PUBLIC_HOST_H_

// PublicHostOf reads the host name out of the public URL the way
// base::ParseURL reads it: an absolute or scheme-relative URL with an
// authority gives its host without port or user info (an IPv6 literal
// without its brackets, percent escapes decoded); a text that does not parse
// as a URL, or that has no host part, gives "localhost". Pure; any thread.

#include <string>
#include <string_view>

namespace vekplane::config {

std::string PublicHostOf(std::string_view raw_url);

}  // namespace vekplane::config

#endif  // VEKPLANE_CONFIG_PUBLIC_HOST_H_
