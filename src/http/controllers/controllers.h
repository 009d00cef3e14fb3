#ifndef VEKPLANE_HTTP_CONTROLLERS_CONTROLLERS_H_
#define VEKPLANE_HTTP_CONTROLLERS_CONTROLLERS_H_

// Controllers is the one record whose methods are the HTTP handlers. Each
// handler reads its input, makes one call into a module's use case through
// the kernel and shapes the answer; validation is the rule lists'
// (http/requests), decisions are the modules'. A returned error is rendered
// by web::Adapt.
//
//   controllers::Controllers c{k, resources::Resources{k->Tracker.get()}, &mw};
//   root.Get("/xmltv.xml", web::Adapt([&c](web::Ctx& x) { return c.Xmltv(x); }));
//
// Made once by the router and read-only afterwards; a handler keeps nothing
// between requests, so one record serves every request concurrently. The
// kernel and the middleware stack are not owned and outlive it; the
// resources are its own (they hold nothing but a pointer to the kernel's
// session tracker). The shared answers and errors are in conventions.h.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "http/resources/resources.h"
#include "models/access_token.h"
#include "web/ctx.h"

namespace vekplane::kernel {
class Kernel;
}
namespace vekplane::http::middleware {
class Stack;
}

namespace vekplane::http::controllers {

struct Controllers {
  kernel::Kernel* K = nullptr;
  resources::Resources Res;
  const middleware::Stack* MW = nullptr;

  // ---- admin authentication (/api/admin/auth) ----
  // The e-mail address and password exchanged for a new personal access
  // token: {"token", "user"}.
  Error AuthLogin(web::Ctx& c) const;
  // The acting administrator's record.
  Error AuthMe(web::Ctx& c) const;
  // Deletes the token that authenticated the request, and only that one.
  Error AuthLogout(web::Ctx& c) const;

  // ---- channels (/api/admin and /api/v1 "channels") ----
  // A page of channels with their profiles and one live-status snapshot.
  Error ChannelIndex(web::Ctx& c) const;
  // 201 {"message", "id"}; the stream key is read back with ChannelShow.
  Error ChannelStore(web::Ctx& c) const;
  Error ChannelShow(web::Ctx& c) const;
  Error ChannelUpdate(web::Ctx& c) const;
  Error ChannelDestroy(web::Ctx& c) const;
  Error ChannelRegenerateKey(web::Ctx& c) const;
  // Reconciles the channel's MediaMTX paths now: {"message", "paths"}.
  Error ChannelSync(web::Ctx& c) const;
  // Makes the primary (1) or backup (2) source active, reason "manual".
  Error ChannelSwitchSource(web::Ctx& c) const;
  // The DVR segments between the optional "start" and "end".
  Error ChannelRecordings(web::Ctx& c) const;
  // {"now", "next", "programmes"} of the next 24 hours.
  Error ChannelGuide(web::Ctx& c) const;
  // Admin API only: the multipart "image", and its removal.
  Error ChannelUploadWatermark(web::Ctx& c) const;
  Error ChannelRemoveWatermark(web::Ctx& c) const;

  // ---- transcode profiles, bouquets and lines (both APIs) ----
  Error TranscodeProfileIndex(web::Ctx& c) const;
  Error TranscodeProfileStore(web::Ctx& c) const;
  Error TranscodeProfileShow(web::Ctx& c) const;
  Error TranscodeProfileUpdate(web::Ctx& c) const;
  Error TranscodeProfileDestroy(web::Ctx& c) const;
  Error BouquetIndex(web::Ctx& c) const;
  Error BouquetStore(web::Ctx& c) const;
  Error BouquetShow(web::Ctx& c) const;
  Error BouquetUpdate(web::Ctx& c) const;
  Error BouquetDestroy(web::Ctx& c) const;
  Error AccessTokenIndex(web::Ctx& c) const;
  Error AccessTokenStore(web::Ctx& c) const;
  // With the line's bouquets loaded.
  Error AccessTokenShow(web::Ctx& c) const;
  Error AccessTokenUpdate(web::Ctx& c) const;
  Error AccessTokenDestroy(web::Ctx& c) const;
  // A new token text; the answer does not carry it.
  Error AccessTokenRegenerate(web::Ctx& c) const;

  // ---- guide sources (both APIs; import of all only on the admin API) ----
  // Every source, unpaged.
  Error EpgSourceIndex(web::Ctx& c) const;
  Error EpgSourceStore(web::Ctx& c) const;
  // Every enabled source now; each outcome stands in "results".
  Error EpgSourceImportAll(web::Ctx& c) const;
  Error EpgSourceUpdate(web::Ctx& c) const;
  Error EpgSourceDestroy(web::Ctx& c) const;
  // One source now, enabled or not; a failure is 502 "Import failed: ...".
  Error EpgSourceImport(web::Ctx& c) const;

  // ---- viewer endpoints ----
  // The M3U channel list of a token (route segment, else the "token"
  // input), or of the public channels without one.
  Error Playlist(web::Ctx& c) const;
  // The HLS master playlist of a channel, after the viewer decision.
  Error MasterPlaylist(web::Ctx& c) const;
  // The recordings playlist of a channel, after the viewer decision on its
  // recordings list.
  Error VodPlaylist(web::Ctx& c) const;
  // A slate's playlist (any name ending ".m3u8") or clip (".ts").
  Error Slate(web::Ctx& c) const;
  // The XMLTV guide of a token (route segment only) or the public one.
  Error Xmltv(web::Ctx& c) const;

  // ---- internal hooks ----
  // MediaMTX's authentication hook: 204 allowed, 403 refused.
  Error MediaMtxAuthorize(web::Ctx& c) const;
  // A front proxy's authorisation sub-request for "/live" and "/dvr".
  Error GatewayAuthorize(web::Ctx& c) const;
  // The stored watermark image of a channel, for ffmpeg's overlay.
  Error WatermarkShow(web::Ctx& c) const;

  // ---- the server, server updates and settings ----
  // {"reachable", "version", "error", "paths"} of the media server (both
  // APIs).
  Error ServerStatus(web::Ctx& c) const;
  // The host's resources record (both APIs).
  Error ServerResources(web::Ctx& c) const;
  // Every channel reconciled now: {"message", "paths"}.
  Error ServerSync(web::Ctx& c) const;
  // The panel emptied after the acting administrator's password is given.
  Error ServerReset(web::Ctx& c) const;
  // A standalone server restarts half a second after the answer; 422
  // elsewhere.
  Error ServerRestart(web::Ctx& c) const;
  Error ServerUpdateIndex(web::Ctx& c) const;
  Error ServerUpdateShow(web::Ctx& c) const;
  // Applies the update now: {"message", "status"} of its outcome.
  Error ServerUpdateAccept(web::Ctx& c) const;
  Error ServerUpdateReject(web::Ctx& c) const;
  Error SettingShow(web::Ctx& c) const;
  // On a standalone server, HTTPS and the HTTP port are refused while this
  // server could not bind what they need; nothing is applied before the
  // next start.
  Error SettingUpdate(web::Ctx& c) const;
  // Sends a test alert; a failure's text never carries the bot token.
  Error SettingTestTelegram(web::Ctx& c) const;

  // ---- dashboard, statistics and the event log (both APIs) ----
  Error DashboardShow(web::Ctx& c) const;
  Error StatsHistory(web::Ctx& c) const;
  Error StatsTraffic(web::Ctx& c) const;
  Error StatsEvents(web::Ctx& c) const;

  // ---- administrators ----
  Error UserIndex(web::Ctx& c) const;
  Error UserStore(web::Ctx& c) const;
  Error UserShow(web::Ctx& c) const;
  Error UserUpdate(web::Ctx& c) const;
  Error UserDestroy(web::Ctx& c) const;

  // ---- integration keys, webhook endpoints, the integration API's "me" ----
  Error IntegrationKeyIndex(web::Ctx& c) const;
  Error IntegrationKeyStore(web::Ctx& c) const;
  Error IntegrationKeyUpdate(web::Ctx& c) const;
  Error IntegrationKeyDestroy(web::Ctx& c) const;
  Error WebhookIndex(web::Ctx& c) const;
  Error WebhookStore(web::Ctx& c) const;
  Error WebhookUpdate(web::Ctx& c) const;
  Error WebhookDestroy(web::Ctx& c) const;
  Error WebhookRotateSecret(web::Ctx& c) const;
  // Delivers "webhook.test" and answers from the outcome recorded on the
  // endpoint: 502 "Delivery failed: " with its last error, else 200 with
  // its last status.
  Error WebhookTest(web::Ctx& c) const;
  Error IntegrationMe(web::Ctx& c) const;

  // ---- web panel: sign-in, sign-out, first-run setup, support login ----
  // 302 to the overview when signed in, else the sign-in form.
  Error WebShowLogin(web::Ctx& c) const;
  // Signs in with remember on, renews the session, gives it an "admin-ui"
  // token and returns to the remembered address (else the overview).
  Error WebLogin(web::Ctx& c) const;
  // Deletes the session's panel token, signs out, ends the session.
  Error WebLogout(web::Ctx& c) const;
  // The first-run form with the transcode presets.
  Error InstallShow(web::Ctx& c) const;
  // Installs, then signs the new administrator in with remember on.
  Error InstallStore(web::Ctx& c) const;
  // A signed one-time link: signs in without remember, notes the agent.
  Error SupportLogin(web::Ctx& c) const;

  // ---- web panel: page shells (the script loads their content) ----
  Error PageDashboard(web::Ctx& c) const;
  Error PageChannels(web::Ctx& c) const;
  // ChannelID is the path's id; the channel is not looked up here.
  Error PageChannel(web::Ctx& c) const;
  Error PageAccessTokens(web::Ctx& c) const;
  Error PageTranscodeProfiles(web::Ctx& c) const;
  Error PageAdmins(web::Ctx& c) const;
  Error PageBouquets(web::Ctx& c) const;
  Error PageSettings(web::Ctx& c) const;

  // The token of the M3U and guide endpoints: none for an empty text; a
  // usable token; else HTTPError 403 "Invalid or expired token".
  Result<std::optional<models::AccessToken>> resolvePlaylistToken(std::string_view text) const;
};

// The client address of a front proxy's sub-request: its X-Real-IP when
// the header is not empty and the peer is trusted (loopback or
// TRUSTED_PROXIES), else the request's ClientIP.
std::string subRequestClientIP(const httpd::Request& r);

}  // namespace vekplane::http::controllers

#endif  // VEKPLANE_HTTP_CONTROLLERS_CONTROLLERS_H_
