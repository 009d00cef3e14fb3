// Route matching over the path shapes of the system's table, and pattern
// parsing, on arbitrary bytes. A found route must hold the method asked
// for, and a 405 never lists the method asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/router.h"

namespace {

vekplane::http::Router* Table() {
  static vekplane::http::Router* r = [] {
    auto* router = new vekplane::http::Router();
    vekplane::http::Group g = router->Root();
    auto nop = [](vekplane::httpd::ResponseWriter&, vekplane::httpd::Request&) {};
    for (const char* p :
         {"/up", "/build/*", "/playlist.m3u", "/playlist/{token:[A-Za-z0-9]+}.m3u",
          "/live/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8",
          "/live/{token:[A-Za-z0-9]+}/{slug:[a-z0-9][a-z0-9-]*}/master.m3u8",
          "/vod/{slug:[a-z0-9][a-z0-9-]*}.m3u", "/slate/{slate:[a-z0-9-]+}/{file:[A-Za-z0-9_.-]+}",
          "/support/{token}", "/", "/channels/{id:[0-9]+}", "/channels/{id:[0-9]+}/watermark",
          "/api/admin/epg_source/import-all", "/api/admin/x/{n:[0-9]{2}}"})
      g.Get(p, nop);
    g.Post("/api/admin/epg_source/{id:[0-9]+}/import", nop);
    g.Handle("HEAD", "/api/internal/stream/auth", nop);
    return router;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vekplane::http::CheckPattern(in);
  size_t sp = in.find(' ');
  std::string_view method = sp == std::string_view::npos ? "GET" : in.substr(0, sp);
  std::string_view path = sp == std::string_view::npos ? in : in.substr(sp + 1);
  vekplane::http::Match m = Table()->Find(method, path);
  if (m.Found != nullptr && m.Found->Method != method) std::abort();
  for (const std::string& a : m.Allowed)
    if (a == method) std::abort();
  return 0;
}
