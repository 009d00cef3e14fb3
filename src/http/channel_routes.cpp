/*
 * Registers the channel endpoints on two groups from one function. The signed-in admin group gets
 * every route, including watermark upload and removal. The "channels" scope of the integration API
 * gets the same set without the watermark pair, in the same order.
 */
#include <string_view>

#include "http/routes.h"

namespace vekplane::http {

void channelRoutes(Group& g, const Routes& rt, bool watermark) {
  using C = controllers::Controllers;
  constexpr std::string_view one = "/channel/{id:[0-9]+}";
  // Builds a path below one channel. For example, at("/sync") gives "/channel/{id:[0-9]+}/sync".
  auto at = [&](std::string_view tail) { return std::string(one) + std::string(tail); };
  g.Get("/channel", Bind(rt, &C::ChannelIndex, "ChannelIndex"));
  g.Post("/channel", Bind(rt, &C::ChannelStore, "ChannelStore"));
  g.Get(one, Bind(rt, &C::ChannelShow, "ChannelShow"));
  g.Handle("PUT", one, Bind(rt, &C::ChannelUpdate, "ChannelUpdate"));
  g.Handle("DELETE", one, Bind(rt, &C::ChannelDestroy, "ChannelDestroy"));
  g.Post(at("/regenerate-key"), Bind(rt, &C::ChannelRegenerateKey, "ChannelRegenerateKey"));
  g.Post(at("/sync"), Bind(rt, &C::ChannelSync, "ChannelSync"));
  g.Post(at("/switch-source"), Bind(rt, &C::ChannelSwitchSource, "ChannelSwitchSource"));
  g.Get(at("/recording"), Bind(rt, &C::ChannelRecordings, "ChannelRecordings"));
  g.Get(at("/guide"), Bind(rt, &C::ChannelGuide, "ChannelGuide"));
  if (!watermark) return;
  Route& upload = g.Post(at("/watermark"), Bind(rt, &C::ChannelUploadWatermark, "ChannelUploadWatermark"));
  // Only the upload raises its body limit to kUploadBodyLimit and is marked as taking files, so
  // its multipart image is accepted.
  upload.BodyLimit = kUploadBodyLimit;
  upload.TakesFiles = true;
  g.Handle("DELETE", at("/watermark"), Bind(rt, &C::ChannelRemoveWatermark, "ChannelRemoveWatermark"));
}

void RegisterChannels(Routes& rt) {
  channelRoutes(rt.G.AdminAuth, rt, true);
  channelRoutes(rt.G.Scopes.at("channels"), rt, false);
}

}  // namespace vekplane::http
