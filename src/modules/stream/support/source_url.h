#ifndef VEKPLANE_MODULES_STREAM_SUPPORT_SOURCE_URL_H_
#define VEKPLANE_MODULES_STREAM_SUPPORT_SOURCE_URL_H_

// The reading of operator-written source URLs that the ffmpeg and path
// builders share: a URL's scheme and decoded path as base::ParseURL reads
// them (Go's url.Parse rules), or none for a text that parser refuses.
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vekplane::modules::stream::support {

struct ParsedURL {
  std::string Scheme;  // lower-cased; "" when the URL has none
  std::string Path;    // percent-decoded; "" for an opaque URL ("udp:x")
};

// None when the text does not parse as a URL.
std::optional<ParsedURL> parseURL(std::string_view raw);

// `url` with a leading scheme ("RTSP:" of "RTSP://h/x") lower-cased; any
// other text is returned unchanged. Schemes are case-insensitive, while
// MediaMTX and ffmpeg recognise only lower-case prefixes.
std::string lowerScheme(std::string_view url);

}  // namespace vekplane::modules::stream::support

#endif  // VEKPLANE_MODULES_STREAM_SUPPORT_SOURCE_URL_H_
