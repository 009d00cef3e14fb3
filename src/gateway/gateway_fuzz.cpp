// Routing over arbitrary request paths and peers: a request the gateway
// hands to the router from a peer that is not loopback never reaches the
// internal tree, as the router matches it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/gateway.h"
#include "http/router.h"

namespace {

const vekplane::http::Router& Table() {
  static vekplane::http::Router* r = [] {
    auto* t = new vekplane::http::Router();
    vekplane::httpd::Handler none = [](vekplane::httpd::ResponseWriter&, vekplane::httpd::Request&) {};
    vekplane::http::Group internal = t->Root().Mount("/api/internal");
    internal.Post("/mediamtx/auth", none);
    internal.Get("/stream/auth", none);
    internal.Get("/watermark/{id:[0-9]+}", none);
    internal.Get("/*", none);
    t->Root().Get("/*", none);
    return t;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "peer\npath", or a path from one of a few peers.
  std::string peer, path;
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    peer = std::string(in.substr(0, nl));
    path = std::string(in.substr(nl + 1));
  } else {
    static const char* peers[] = {"192.0.2.1:1234", "[2001:db8::1]:80", "[::ffff:10.0.0.1]:9", "127.0.0.1:80"};
    peer = peers[size % 4];
    path = std::string(in);
  }
  using vekplane::gateway::Route;
  Route route = vekplane::gateway::RouteOf(path, peer);
  if (vekplane::gateway::isLoopback(peer)) return 0;
  for (const char* method : {"GET", "POST"}) {
    vekplane::http::Match m = Table().Find(method, path);
    bool internal = m.Found != nullptr && m.Found->Path.rfind("/api/internal", 0) == 0;
    if (route == Route::kApp && internal) std::abort();
  }
  return 0;
}
