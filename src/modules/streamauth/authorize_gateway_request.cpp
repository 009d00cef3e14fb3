/*
 * Decides one viewer request in a fixed order of checks: it resolves the leaf to an enabled
 * channel, checks the token (usable and reaching the channel) or the channel's public flag, admits
 * the session through the tracker, and builds the upstream path. The first check that fails
 * returns a refusal through refuse(). Lookup failures return early through VEK_TRY as errors
 * instead.
 */
#include "modules/streamauth/authorize_gateway_request.h"

#include <span>

#include "base/blocking.h"
#include "modules/accesstoken/module.h"
#include "modules/channel/module.h"
#include "modules/streamauth/module.h"

namespace vekplane::modules::streamauth {
namespace {

// Every refusal is disallowed and carries no upstream path, so callers can only forward on Status
// 200.
GatewayDecisionData refuse(int status, std::string reason) {
  return GatewayDecisionData{.Allowed = false, .Status = status, .UpstreamPath = std::nullopt,
                             .Reason = std::move(reason)};
}

}  // namespace

Result<GatewayDecisionData> AuthorizeGatewayRequestAction::Execute(const std::optional<GatewayAuthData>& data) {
  if (!data) return refuse(404, "malformed");
  // The session is kept in the cache store: one that waits on I/O cannot be
  // used here, and the tracker would read its failures as empty buckets.
  if (base::InNonBlockingScope() && !m_->Catalogue.CacheInMemory()) return base::WouldBlock();

  // A lookup error is returned as an error, not as a refusal.
  VEK_TRY(std::optional<channel::ResolvedPathData> resolved, m_->Catalogue.Resolve(data->Leaf));
  if (!resolved || !resolved->Channel.IsEnabled) return refuse(404, "unknown channel");
  const models::Channel& ch = resolved->Channel;

  // The token stays empty when the request carries none. Its presence later chooses between Admit
  // and a plain Touch.
  std::optional<models::AccessToken> token;
  if (data->Token) {
    VEK_TRY(token, m_->AccessTokens->FindUsableAccessToken.Execute(*data->Token));
    if (!token) return refuse(403, "invalid token");
    VEK_TRY(bool reached, m_->Catalogue.Reaches(*token, ch));
    if (!reached) return refuse(403, "channel not in bouquet");
  } else if (!ch.IsPublic) {
    return refuse(401, "token required");
  }

  std::string sessionPath = resolved->PathName();
  std::string key = data->SessionKey();
  // A refused recordings request still goes through the admission (which
  // may evict), but its session is not recorded.
  const bool dvrOff = data->Kind == "dvr" && !ch.DvrEnabled;
  if (token) {
    if (!admitSession(*token, sessionPath, key, !dvrOff)) return refuse(429, "connection limit exceeded");
  }
  if (dvrOff) return refuse(404, "dvr disabled");
  // A tokenless session is recorded against the path only, with no token id, so it counts toward
  // no token's limit.
  if (!token) m_->Tracker->Touch(sessionPath, std::nullopt, key);
  return GatewayDecisionData{.Allowed = true, .Status = 200, .UpstreamPath = upstreamPath(*data, sessionPath),
                             .Reason = "ok"};
}

bool AuthorizeGatewayRequestAction::admitSession(const models::AccessToken& token, std::string_view sessionPath,
                                                 const std::string& key, bool record) {
  return m_->Tracker->Admit(token.ID, token.MaxSessions, sessionPath, key, record);
}

// For live, the session path "live/news_wm" gives "/live/news_wm". For dvr, a File of "get" gives
// "/get?"; any other File gives "/list?".
std::string AuthorizeGatewayRequestAction::upstreamPath(const GatewayAuthData& data, std::string_view sessionPath) {
  if (data.Kind == "live") return "/" + std::string(sessionPath);
  bool get = data.File == "get";
  std::string out = get ? "/get?path=" : "/list?path=";
  out += rfc3986(sessionPath);
  static constexpr std::string_view kList[] = {"start", "end"};
  static constexpr std::string_view kGet[] = {"start", "duration", "format"};
  // Keys follow the fixed array order, not the query's. A query of format, duration and start
  // comes out as start, duration, format.
  std::span<const std::string_view> keys = get ? std::span<const std::string_view>(kGet) : kList;
  for (std::string_view k : keys) {
    auto it = data.Query.find(k);
    // Absent and empty values are skipped, so "end=" adds nothing. Keys outside the list, such as
    // duration on a list request, are dropped.
    if (it == data.Query.end() || it->second.empty()) continue;
    out += "&";
    out += k;
    out += "=";
    out += rfc3986(it->second);
  }
  return out;
}

}  // namespace vekplane::modules::streamauth
