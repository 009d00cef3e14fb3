/*
 * Answers the streaming servers' authorization callbacks and serves channel watermarks. The
 * MediaMTX callback is validated into MediaMtxAuthData and answered 204 or 403. The gateway
 * subrequest is built from X-Original-URI, the client address and the original user agent, then
 * answered 204 with X-Stream-Path, or 401 or 403 with X-Stream-Status. Every decision comes from
 * the streamauth module; this layer only turns it into status codes and headers.
 */
#include <string>

#include "http/controllers/controllers.h"
#include "http/requests/requests.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/streamauth/gateway_auth_data.h"
#include "modules/streamauth/mediamtx_auth_data.h"
#include "web/state.h"

namespace vekplane::http::controllers {

namespace sa = modules::streamauth;

std::string subRequestClientIP(const httpd::Request& r) {
  std::string real = r.Header.Get("X-Real-IP");
  // Anyone can write the header; only a proxy we trust speaks for the
  // viewer, so a stranger's session stays keyed on its own address.
  if (!real.empty() && web::TrustedPeer(r)) return real;
  // Without the header, or from an untrusted peer, the connection's own address is used.
  return web::ClientIP(r);
}

Error Controllers::MediaMtxAuthorize(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::MediaMtxAuth()));
  sa::MediaMtxAuthData data{
      .User = v.String("user"),
      .Password = v.String("password"),
      .Token = v.String("token"),
      .IP = v.String("ip"),
      .Action = v.String("action"),
      .Path = v.String("path"),
      .Protocol = v.String("protocol"),
      .Query = v.String("query"),
  };
  VEK_TRY(bool allowed, K->StreamAuth->AuthorizeMediaMtxRequest.Execute(data));
  if (allowed) {
    c.NoContent();
  } else {
    c.Message(403, "Forbidden");
  }
  return Error();
}

Error Controllers::GatewayAuthorize(web::Ctx& c) const {
  // The optional may be empty when the original URI cannot be read; it is still passed on, and the
  // module decides the answer for that case.
  std::optional<sa::GatewayAuthData> data = sa::GatewayAuthDataFromOriginalURI(
      c.R.Header.Get("X-Original-URI"), subRequestClientIP(c.R), c.R.Header.Get("X-Original-User-Agent"));
  VEK_TRY(sa::GatewayDecisionData d, K->StreamAuth->AuthorizeGatewayRequest.Execute(data));
  if (d.Allowed) {
    // With no upstream path the header is still set, to an empty value.
    c.W.Header().Set("X-Stream-Path", d.UpstreamPath.value_or(""));
    c.NoContent();
    return Error();
  }
  c.W.Header().Set("X-Stream-Status", std::to_string(d.Status));
  // Only 401 passes through; any other refusal status answers 403, while X-Stream-Status keeps the
  // module's code. A decision with Status 429 answers 403 with X-Stream-Status: 429.
  c.Message(d.Status == 401 ? 401 : 403, d.Reason);
  return Error();
}

Error Controllers::WatermarkShow(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, K->Channels->FindChannelByID.Execute(c.ParamInt64("id")));
  VEK_TRY(std::string path, K->Channels->FindChannelWatermarkFile.Execute(ch));
  // no-store keeps caches from serving an old watermark after the channel's file changes.
  c.File(path, {{"Cache-Control", "no-store"}});
  return Error();
}

}  // namespace vekplane::http::controllers
