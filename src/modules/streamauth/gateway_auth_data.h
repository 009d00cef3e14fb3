#ifndef VEKPLANE_MODULES_STREAMAUTH_GATEWAY_AUTH_DATA_H_
#define VEKPLANE_MODULES_STREAMAUTH_GATEWAY_AUTH_DATA_H_

// GatewayAuthData is one viewer request for the "/live" or "/dvr" tree as
// the deciding code sees it, parsed from the request's original URI by
// GatewayAuthDataFromOriginalURI; GatewayDecisionData is the answer given to
// it. The accepted URI forms are
//
//   /<kind>/<leaf>/<file>[?query]          no token
//   /<kind>/<token>/<leaf>/<file>[?query]  token (path-unescaped)
//
// with kind "live" or "dvr", the leaf matching ^[a-z0-9][a-z0-9_-]*$ and
// the file ^[A-Za-z0-9_.-]+$. A relative URI's path is taken as written (no
// percent-decoding, so an escape in the leaf or file makes it malformed);
// an absolute URL is read by its decoded path. Empty segments are dropped.
//
//   std::optional<GatewayAuthData> d =
//       GatewayAuthDataFromOriginalURI("/live/t0k/news/index.m3u8", ip, ua);
//
// Plain values; the parser is pure and safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vekplane::modules::streamauth {

struct GatewayAuthData {
  std::string Kind{};                  // "live" or "dvr"
  std::optional<std::string> Token{};  // only in the four-segment form
  std::string Leaf{};                  // the media-server path leaf
  std::string File{};                  // the last path segment
  // One value per key: the last one sent. Keys holding "[" are dropped,
  // and a query that does not parse as a whole keeps nothing.
  std::map<std::string, std::string, std::less<>> Query{};
  std::string IP{};
  std::string UserAgent{};

  // SHA-1 of IP + "|" + the first 120 bytes of the user agent, as 40
  // lower-case hex digits: one viewer session is one (address, agent) pair.
  std::string SessionKey() const;
};

struct GatewayDecisionData {
  bool Allowed = false;
  int Status = 0;
  std::optional<std::string> UpstreamPath;  // set only when allowed
  std::string Reason;                        // short, lower case

  bool operator==(const GatewayDecisionData&) const = default;
};

// None when `uri` is not a viewer URI of the forms above.
std::optional<GatewayAuthData> GatewayAuthDataFromOriginalURI(std::string_view uri, std::string_view ip,
                                                              std::string_view userAgent);

// Query-component escaping with "%20" for a space: every byte but ASCII
// letters, digits, "-", "_", "." and "~" becomes %XX (upper-case hex).
std::string rfc3986(std::string_view s);

}  // namespace vekplane::modules::streamauth

#endif  // VEKPLANE_MODULES_STREAMAUTH_GATEWAY_AUTH_DATA_H_
