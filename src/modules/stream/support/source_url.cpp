/*
 * Thin wrappers over base::ParseURL and base::LeadingScheme: parseURL keeps only the scheme and
 * the path, and lowerScheme lower-cases the leading scheme while copying the rest byte for byte.
 */
#include "modules/stream/support/source_url.h"

#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace vekplane::modules::stream::support {

std::optional<ParsedURL> parseURL(std::string_view raw) {
  std::optional<base::URL> url = base::ParseURL(raw);
  if (!url) return std::nullopt;
  return ParsedURL{std::move(url->Scheme), std::move(url->Path)};
}

std::string lowerScheme(std::string_view url) {
  const std::string_view scheme = base::LeadingScheme(url);
  return base::ToLowerASCII(scheme) + std::string(url.substr(scheme.size()));
}

}  // namespace vekplane::modules::stream::support
