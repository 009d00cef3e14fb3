/*
 * Serves the viewer-facing routes: the M3U channel playlist, per-channel HLS master playlists,
 * recordings (VOD) playlists, slate playlists and clips, and the XMLTV guide. Stream routes first
 * put a request URI to the stream-auth gateway decision and only then look up the channel by its
 * slug. Playlist and guide routes instead resolve an optional access token. Bodies are built by
 * the playlist and EPG modules and written as text with caching headers.
 */
#include <string>

#include "http/controllers/controllers.h"
#include "http/requests/requests.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/streamauth/gateway_auth_data.h"
#include "web/state.h"

namespace vekplane::http::controllers {

namespace {

constexpr std::string_view kM3UType = "audio/x-mpegurl; charset=utf-8";
constexpr std::string_view kHLSType = "application/vnd.apple.mpegurl";

// The size check comes first so the offset given to substr can never be negative; "a.ts" against
// ".m3u8" is false on size alone.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The viewer decision on `uri` for this request's client; a refusal is the
// decision's status and reason.
Error Decide(kernel::Kernel* k, const web::Ctx& c, std::string_view uri) {
  namespace sa = modules::streamauth;
  std::string ua = c.R.Header.Get("User-Agent");
  VEK_TRY(sa::GatewayDecisionData d, k->StreamAuth->AuthorizeGatewayRequest.Execute(
                                         sa::GatewayAuthDataFromOriginalURI(uri, c.IP(), ua)));
  // A refusal carries the gateway decision's own status and reason, not a fixed 403.
  if (!d.Allowed) return httpx::NewHTTPError(d.Status, d.Reason);
  return Error();
}

// The channel of the route's slug; none is a 404 without a message.
Result<models::Channel> ChannelOfSlug(kernel::Kernel* k, const web::Ctx& c) {
  VEK_TRY(std::optional<models::Channel> ch, k->Channels->FindChannelBySlug.Execute(c.Param("slug")));
  if (!ch) return httpx::NewHTTPError(404, "");
  return *ch;
}

}  // namespace

Result<std::optional<models::AccessToken>> Controllers::resolvePlaylistToken(std::string_view text) const {
  // An empty text means no token was given and skips the lookup; only a non-empty text that finds
  // no usable token is a 403.
  if (text.empty()) return std::optional<models::AccessToken>();
  VEK_TRY(std::optional<models::AccessToken> t, K->AccessTokens->FindUsableAccessToken.Execute(text));
  if (!t) return httpx::NewHTTPError(403, "Invalid or expired token");
  return t;
}

Error Controllers::Playlist(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::PlaylistQuery()));
  // A token in the path wins; the query's token is read only when the route has none.
  std::string text = c.Param("token");
  if (text.empty()) text = v.String("token");
  VEK_TRY(std::optional<models::AccessToken> token, resolvePlaylistToken(text));
  VEK_TRY(std::string body, K->Playlist->BuildPlaylist.Execute(token ? &*token : nullptr));
  c.Text(200, kM3UType, body,
         {{"Content-Disposition", "inline; filename=\"playlist.m3u\""}, {"Cache-Control", "no-store"}});
  return Error();
}

Error Controllers::MasterPlaylist(web::Ctx& c) const {
  if (Error err = Decide(K, c, c.R.RequestURI)) return err;
  VEK_TRY(models::Channel ch, ChannelOfSlug(K, c));
  VEK_TRY(std::string body, K->Playlist->BuildMasterPlaylist.Execute(ch));
  c.Text(200, kHLSType, body, {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}});
  return Error();
}

Error Controllers::VodPlaylist(web::Ctx& c) const {
  std::string token = c.Param("token");
  std::string slug = c.Param("slug");
  // Rebuilds the URI the gateway judges: token "abc" and slug "news" give "/dvr/abc/news/list",
  // and with no token "/dvr/news/list".
  std::string uri = "/dvr/";
  if (!token.empty()) uri += token + "/";
  uri += slug + "/list";
  if (Error err = Decide(K, c, uri)) return err;
  VEK_TRY(models::Channel ch, ChannelOfSlug(K, c));
  Result<std::string> body = K->Playlist->BuildVodPlaylist.Execute(ch, token);
  // Every failure of the recordings build becomes the same 502, so its cause never reaches the
  // client.
  if (!body.ok()) return httpx::NewHTTPError(502, "Recordings are not available right now");
  c.Text(200, kM3UType, *body,
         {{"Cache-Control", "no-store"},
          {"Content-Disposition", "inline; filename=\"" + slug + "-vod.m3u\""}});
  return Error();
}

Error Controllers::Slate(web::Ctx& c) const {
  std::string slate = c.Param("slate");
  std::string file = c.Param("file");
  const auto& slates = K->App->Config.Stream.Slates;
  // The slate must be a configured name before the file part is looked at.
  if (slates.find(slate) == slates.end()) return httpx::NewHTTPError(404, "Unknown slate");
  const web::Headers headers = {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}};
  if (EndsWith(file, ".m3u8")) {
    VEK_TRY(std::string body, K->Playlist->BuildSlatePlaylist.Execute(slate));
    c.Text(200, kHLSType, body, headers);
    return Error();
  }
  if (EndsWith(file, ".ts")) {
    // The requested file name picks only the kind of reply: any name ending in ".ts" serves the
    // slate's one slate.ts clip.
    std::string path = "slates/" + slate + "/slate.ts";
    if (!K->App->Slates.Exists(path)) return httpx::NewHTTPError(404, "Slate clip missing");
    std::string_view clip = K->App->Slates.Data(path);
    web::Headers with_length = headers;
    // The clip's exact byte length is set as Content-Length on a copy of the shared headers, so
    // the playlist branch keeps only the two caching headers.
    with_length.emplace_back("Content-Length", std::to_string(clip.size()));
    c.Text(200, "video/mp2t", clip, with_length);
    return Error();
  }
  return httpx::NewHTTPError(404, "Unknown slate file");
}

Error Controllers::Xmltv(web::Ctx& c) const {
  VEK_TRY(std::optional<models::AccessToken> token, resolvePlaylistToken(c.Param("token")));
  VEK_TRY(std::string body, K->Epg->BuildXmltv.Execute(token ? &*token : nullptr));
  c.Text(200, "application/xml; charset=utf-8", body, {{"Cache-Control", "public, max-age=300"}});
  return Error();
}

}  // namespace vekplane::http::controllers
