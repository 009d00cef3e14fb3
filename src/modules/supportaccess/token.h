#ifndef VEKPLANE_MODULES_SUPPORTACCESS_TOKEN_H_
#define VEKPLANE_MODULES_SUPPORTACCESS_TOKEN_H_

// A support link's token, as the management server issues it:
//
//   <payload>.<signature>
//
// The payload is the Base64 of a JSON object, the signature the Base64 of
// the Ed25519 signature of the payload text exactly as written (not of the
// decoded JSON). Both are read in either alphabet ("-" as "+", "_" as "/"),
// padded or not. Members of the object (others are ignored):
//   "lk"  the installation the link was issued for   required, non-empty
//   "exp" expiry in Unix seconds                     required, non-zero
//   "jti" the link's one-time identifier             required, non-empty, cut to 64
//   "by"  the support agent's name                   trimmed, "Support" when empty, cut to 100
// Values are read loosely: a JSON number as the digits of its integer part,
// true as "1", a text as it is ("exp": its leading run of signs and digits).
//
// Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vekplane::modules::supportaccess {

inline constexpr size_t kMaxTokenIDLength = 64;
inline constexpr size_t kMaxAgentNameLength = 100;
inline constexpr std::string_view kDefaultAgentName = "Support";

struct SupportTokenData {
  std::string InstallationID;  // "lk"
  int64_t ExpiresAt = 0;       // "exp", Unix seconds
  std::string TokenID;         // "jti"
  std::string AgentName;       // "by"
  // The two parts of the token as received.
  std::string Payload;
  std::string Signature;
};

// The link's data; none when the token is malformed: no ".", a payload that
// is not Base64, JSON that is not an object, or "lk", "exp" or "jti" empty.
// The token is split at its first ".", so a second one stays in the
// signature.
std::optional<SupportTokenData> SupportTokenDataFromToken(std::string_view token);

// The bytes of Base64 text in either alphabet: first as padded standard
// Base64 after mapping "-" to "+" and "_" to "/"; when that fails, again
// without padding after removing trailing "=". None when neither reads.
std::optional<std::string> DecodeTolerantBase64(std::string_view text);

}  // namespace vekplane::modules::supportaccess

#endif  // VEKPLANE_MODULES_SUPPORTACCESS_TOKEN_H_
