#include <string_view>

#include "base/blocking.h"
#include "http/routes.h"
#include "web/errors.h"

namespace vekplane::http {

httpd::Handler Bind(const Routes& rt, Method m) {
  const controllers::Controllers* c = &rt.C;
  return web::Adapt([c, m](web::Ctx& x) {
    Error err = (c->*m)(x);
    // Tried on the fast path and in need of a worker: nothing is answered,
    // the worker runs it again.
    if (err && err.Is(ErrWouldBlock())) return Error();
    return err;
  });
}

void RegisterViewer(Routes& rt) {
  using C = controllers::Controllers;
  Group& root = rt.G.Root;
  auto throttled = [&](std::string_view path, Method m, int64_t per_minute) {
    root.Handle("GET", path, Bind(rt, m), {rt.Throttle(per_minute)}, "", per_minute);
  };
  throttled("/playlist.m3u", &C::Playlist, 60);
  throttled("/playlist/{token:[A-Za-z0-9]+}.m3u", &C::Playlist, 60);
  root.Get("/live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", Bind(rt, &C::MasterPlaylist));
  root.Get("/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8", Bind(rt, &C::MasterPlaylist));
  throttled("/vod/{slug:[a-z0-9][a-z0-9-]*}.m3u", &C::VodPlaylist, 60);
  throttled("/vod/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}.m3u", &C::VodPlaylist, 60);
  root.Get("/slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+}", Bind(rt, &C::Slate));
  throttled("/xmltv.xml", &C::Xmltv, 30);
  throttled("/xmltv/{token:[A-Za-z0-9]+}.xml", &C::Xmltv, 30);
}

void RegisterInternal(Routes& rt) {
  using C = controllers::Controllers;
  Group& in = rt.G.Internal;
  // The two decisions are answered on the I/O thread when they need no
  // database (a cached catalogue and an in-memory cache store).
  in.Post("/mediamtx/auth", Bind(rt, &C::MediaMtxAuthorize)).Inline = true;
  in.Get("/stream/auth", Bind(rt, &C::GatewayAuthorize)).Inline = true;
  in.Handle("HEAD", "/stream/auth", Bind(rt, &C::GatewayAuthorize)).Inline = true;
  in.Get("/watermark/{id:[0-9]+}", Bind(rt, &C::WatermarkShow));
}

}  // namespace vekplane::http
