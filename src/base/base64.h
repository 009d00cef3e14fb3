#ifndef VEKPLANE_BASE_BASE64_H_
#define VEKPLANE_BASE_BASE64_H_

// Standard Base64 (RFC 4648 section 4, "+" and "/", "=" padding), as Go's
// base64.StdEncoding writes and reads it. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace vekplane::base {

std::string Base64Encode(std::string_view data);
// The bytes of `text`; none when it is not padded standard Base64 (a wrong
// length, a byte outside the alphabet, a missing or misplaced "="). Like Go's
// decoder, "\r" and "\n" are skipped wherever they appear and unused bits
// after the last byte are ignored.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_BASE64_H_
