#include <string_view>

#include "base/blocking.h"
#include "http/routes.h"
#include "web/errors.h"

namespace vekplane::http {

Named Bind(const Routes& rt, Method m, std::string_view name) {
  const controllers::Controllers* c = &rt.C;
  return Named{std::string(name), web::Adapt([c, m](web::Ctx& x) {
    Error err = (c->*m)(x);
    // Tried on the fast path and in need of a worker: nothing is answered,
    // the worker runs it again.
    if (err && err.Is(base::ErrWouldBlock())) return Error();
    return err;
  })};
}

void RegisterViewer(Routes& rt) {
  using C = controllers::Controllers;
  Group& root = rt.G.Root;
  auto throttled = [&](std::string_view path, Method m, std::string_view name, int64_t per_minute) {
    root.Handle("GET", path, Bind(rt, m, name), {rt.Throttle(per_minute)}, "", per_minute);
  };
  throttled("/playlist.m3u", &C::Playlist, "Playlist", 60);
  throttled("/playlist/{token:[A-Za-z0-9]+}.m3u", &C::Playlist, "Playlist", 60);
  root.Get("/live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", Bind(rt, &C::MasterPlaylist, "MasterPlaylist"));
  root.Get("/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", Bind(rt, &C::MasterPlaylist, "MasterPlaylist"));
  throttled("/vod/{slug:[a-z0-9][a-z0-9-]*}.m3u", &C::VodPlaylist, "VodPlaylist", 60);
  throttled("/vod/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}.m3u", &C::VodPlaylist, "VodPlaylist", 60);
  root.Get("/slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+}", Bind(rt, &C::Slate, "Slate"));
  throttled("/xmltv.xml", &C::Xmltv, "Xmltv", 30);
  throttled("/xmltv/{token:[A-Za-z0-9]+}.xml", &C::Xmltv, "Xmltv", 30);
}

void RegisterInternal(Routes& rt) {
  using C = controllers::Controllers;
  Group& in = rt.G.Internal;
  // The two decisions are answered on the I/O thread when they need no
  // database (a cached catalogue and an in-memory cache store).
  in.Post("/mediamtx/auth", Bind(rt, &C::MediaMtxAuthorize, "MediaMtxAuthorize")).Inline = true;
  in.Get("/stream/auth", Bind(rt, &C::GatewayAuthorize, "GatewayAuthorize")).Inline = true;
  in.Handle("HEAD", "/stream/auth", Bind(rt, &C::GatewayAuthorize, "GatewayAuthorize")).Inline = true;
  in.Get("/watermark/{id:[0-9]+}", Bind(rt, &C::WatermarkShow, "WatermarkShow"));
}

}  // namespace vekplane::http
