#include "modules/streamauth/authorize_gateway_request.h"

#include <span>

#include "base/blocking.h"
#include "modules/accesstoken/module.h"
#include "modules/channel/module.h"
#include "modules/streamauth/module.h"

namespace vekplane::modules::streamauth {
namespace {

GatewayDecisionData refuse(int status, std::string reason) {
  return GatewayDecisionData{.Allowed = false, .Status = status, .UpstreamPath = std::nullopt,
                             .Reason = std::move(reason)};
}

}  // namespace

std::mutex& AuthorizeGatewayRequestAction::tokenLock(int64_t id) {
  uint64_t u = static_cast<uint64_t>(id);
  return token_mu_[u % token_mu_.size()];
}

Result<GatewayDecisionData> AuthorizeGatewayRequestAction::Execute(const std::optional<GatewayAuthData>& data) {
  if (!data) return refuse(404, "malformed");
  // The session is kept in the cache store: one that waits on I/O cannot be
  // used here, and the tracker would read its failures as empty buckets.
  if (InNonBlockingScope() && !m_->Catalogue.CacheInMemory()) return WouldBlock();

  VEK_TRY(std::optional<channel::ResolvedPathData> resolved, m_->Catalogue.Resolve(data->Leaf));
  if (!resolved || !resolved->Channel.IsEnabled) return refuse(404, "unknown channel");
  const models::Channel& ch = resolved->Channel;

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
  std::optional<int64_t> tokenID = token ? std::optional<int64_t>(token->ID) : std::nullopt;
  {
    std::unique_lock<std::mutex> lock;
    if (token) {
      lock = std::unique_lock<std::mutex>(tokenLock(token->ID));
      if (!admitSession(*token, sessionPath, key)) return refuse(429, "connection limit exceeded");
    }
    if (data->Kind == "dvr" && !ch.DvrEnabled) return refuse(404, "dvr disabled");
    m_->Tracker->Touch(sessionPath, tokenID, key);
  }
  return GatewayDecisionData{.Allowed = true, .Status = 200, .UpstreamPath = upstreamPath(*data, sessionPath),
                             .Reason = "ok"};
}

bool AuthorizeGatewayRequestAction::admitSession(const models::AccessToken& token, std::string_view sessionPath,
                                                 const std::string& key) {
  if (!token.MaxSessions || *token.MaxSessions <= 0) return true;
  const int64_t max = *token.MaxSessions;
  support::ViewerSessionTracker& tracker = *m_->Tracker;
  if (tracker.HasSession(token.ID, sessionPath, key)) return true;
  if (tracker.IsKicked(token.ID, sessionPath, key)) {
    if (tracker.CountForToken(token.ID) >= max) return false;
    tracker.ClearKick(token.ID, sessionPath, key);
    return true;
  }
  int64_t count = tracker.CountForToken(token.ID);
  for (int64_t evictions = count; count >= max && evictions > 0; --evictions) {
    if (tracker.BumpOldest(token.ID).empty()) break;
    count = tracker.CountForToken(token.ID);
  }
  return true;
}

std::string AuthorizeGatewayRequestAction::upstreamPath(const GatewayAuthData& data, std::string_view sessionPath) {
  if (data.Kind == "live") return "/" + std::string(sessionPath);
  bool get = data.File == "get";
  std::string out = get ? "/get?path=" : "/list?path=";
  out += rfc3986(sessionPath);
  static constexpr std::string_view kList[] = {"start", "end"};
  static constexpr std::string_view kGet[] = {"start", "duration", "format"};
  std::span<const std::string_view> keys = get ? std::span<const std::string_view>(kGet) : kList;
  for (std::string_view k : keys) {
    auto it = data.Query.find(k);
    if (it == data.Query.end() || it->second.empty()) continue;
    out += "&";
    out += k;
    out += "=";
    out += rfc3986(it->second);
  }
  return out;
}

}  // namespace vekplane::modules::streamauth
