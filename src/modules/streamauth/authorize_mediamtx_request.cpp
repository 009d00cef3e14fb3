#include "modules/streamauth/authorize_mediamtx_request.h"

#include "base/crypto.h"
#include "config/config.h"
#include "modules/accesstoken/module.h"
#include "modules/streamauth/module.h"

namespace vekplane::modules::streamauth {
namespace {

// Texts of another length differ at once; texts of one length are compared
// over all of it, so the time taken does not tell where they differ. No
// key offered is a missing key, even against a channel stored without one.
bool sameSecret(const std::string& offered, const std::string& stored) {
  return !offered.empty() && base::ConstantTimeEqual(offered, stored);
}

}  // namespace

Result<bool> AuthorizeMediaMtxRequestAction::Execute(const MediaMtxAuthData& data) const {
  const std::string& a = data.Action;
  if (a == "api" || a == "metrics" || a == "pprof") return data.IsLoopback();
  if (a == "playback") return true;
  if (a == "publish") return authorizePublish(data);
  if (a == "read") return authorizeRead(data);
  return false;
}

Result<std::optional<channel::ResolvedPathData>> AuthorizeMediaMtxRequestAction::resolveEnabled(
    const MediaMtxAuthData& data) const {
  std::string prefix = config::Get()->Stream.MediaMtx.PathPrefix + "/";
  if (data.Path.size() <= prefix.size() || data.Path.compare(0, prefix.size(), prefix) != 0) {
    return std::optional<channel::ResolvedPathData>();
  }
  VEK_TRY(std::optional<channel::ResolvedPathData> r,
          m_->Catalogue.Resolve(std::string_view(data.Path).substr(prefix.size())));
  if (!r || !r->Channel.IsEnabled) return std::optional<channel::ResolvedPathData>();
  return r;
}

Result<bool> AuthorizeMediaMtxRequestAction::authorizePublish(const MediaMtxAuthData& data) const {
  if (data.IsLoopback()) return true;
  VEK_TRY(std::optional<channel::ResolvedPathData> r, resolveEnabled(data));
  if (!r || !r->IsIngest || r->Profile || !r->Channel.IsPush()) return false;
  return sameSecret(data.Credential(), r->Channel.StreamKey);
}

Result<bool> AuthorizeMediaMtxRequestAction::authorizeRead(const MediaMtxAuthData& data) const {
  if (data.IsLoopback() || data.Protocol == "hls") return true;
  VEK_TRY(std::optional<channel::ResolvedPathData> r, resolveEnabled(data));
  if (!r || r->IsProtectedIngest()) return false;
  if (r->Channel.IsPublic) return true;
  // On the I/O thread the lookup answers from memory or hands the request
  // to a worker (WouldBlock).
  VEK_TRY(std::optional<models::AccessToken> token, m_->AccessTokens->FindUsableAccessToken.Execute(data.Credential()));
  if (!token) return false;
  return m_->Catalogue.Reaches(*token, r->Channel);
}

}  // namespace vekplane::modules::streamauth
