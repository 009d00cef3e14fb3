#ifndef VEKPLANE_MODULES_STREAMAUTH_AUTHORIZE_GATEWAY_REQUEST_H_
#define VEKPLANE_MODULES_STREAMAUTH_AUTHORIZE_GATEWAY_REQUEST_H_

// AuthorizeGatewayRequestAction decides one viewer request for the "/live"
// or "/dvr" tree, whoever received it (the gateway, the front proxy's
// stream-auth endpoint, the master and recordings playlist endpoints), and
// records the admitted viewer's session. In order, each refusal ending it:
//
//   no parsed request                                   404 "malformed"
//   leaf names no channel, or the channel is disabled   404 "unknown channel"
//   a token that is not usable                          403 "invalid token"
//   a token with bouquets none of which holds it        403 "channel not in bouquet"
//   no token and the channel is not public              401 "token required"
//   the token's session not admitted                    429 "connection limit exceeded"
//   "dvr" and the channel's DVR is off                  404 "dvr disabled"
//   otherwise                                           200 "ok" + upstream path
//
// Only lookup failures are errors; no error text carries the token.
//
// Thread-safe. The admission of one token and the session's record run as
// one unit of the tracker's cache store under the token's id (a mutex
// stripe in the process, and for a database store a transaction holding a
// lock shared by every process on the database), so concurrent new viewers
// of a token at its limit cannot both count below it; no lock is held
// across the path, token or bouquet lookups.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/access_token.h"
#include "modules/streamauth/gateway_auth_data.h"

namespace vekplane::modules::streamauth {

class Module;

class AuthorizeGatewayRequestAction {
 public:
  explicit AuthorizeGatewayRequestAction(Module* m) : m_(m) {}

  Result<GatewayDecisionData> Execute(const std::optional<GatewayAuthData>& data);

 private:
  // Whether the token may open (or keep) the session "<path>|<key>", key
  // being the request's SessionKey, recording the session when admitted and
  // `record` is set. A new session evicts the token's oldest ones while the
  // token is at its limit.
  bool admitSession(const models::AccessToken& token, std::string_view sessionPath, const std::string& key,
                    bool record);
  // "/<session path>" for live; for dvr "/get?..." or "/list?..." with the
  // escaped path and the forwarded query keys.
  static std::string upstreamPath(const GatewayAuthData& data, std::string_view sessionPath);

  Module* m_;
};

}  // namespace vekplane::modules::streamauth

#endif  // VEKPLANE_MODULES_STREAMAUTH_AUTHORIZE_GATEWAY_REQUEST_H_
