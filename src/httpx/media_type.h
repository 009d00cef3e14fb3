#ifndef VEKPLANE_HTTPX_MEDIA_TYPE_H_
#define VEKPLANE_HTTPX_MEDIA_TYPE_H_

// Parsing of media types and disposition values as in Content-Type and
// Content-Disposition headers (Go's mime.ParseMediaType): "type/subtype" or a
// lone token, lower-cased, then ";"-separated parameters with quoted values
// and RFC 2231 continuations and charset-encoded values. Pure functions.

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vekplane::httpx {

struct MediaType {
  std::string Type;                           // "multipart/form-data", "form-data"
  std::map<std::string, std::string> Params;  // lower-cased names
};

// An error ("mime: no media type", "mime: invalid media parameter",
// "mime: duplicate parameter name", ...) when `v` does not parse.
Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_MEDIA_TYPE_H_
