/*
 * Gives the host base::ParseURL finds, or "localhost" when parsing fails or the host is empty.
 */
#include "config/public_host.h"

#include <optional>

#include "base/url.h"

namespace vekplane::config {

std::string PublicHostOf(std::string_view raw_url) {
  std::optional<base::URL> url = base::ParseURL(raw_url);
  std::string host = url ? url->Hostname() : std::string();
  return host.empty() ? "localhost" : host;
}

}  // namespace vekplane::config
