#ifndef VEKPLANE_GATEWAY_GATEWAY_H_
#define VEKPLANE_GATEWAY_GATEWAY_H_

// Gateway is the HTTP handler a standalone server puts in front of the
// router: it answers "/healthz", keeps "/api/internal/" to loopback peers,
// relays the "/live" tree to MediaMTX's HLS server and the "/dvr" tree to its
// playback server once the viewer decision allows it, turns a viewer over
// its session limit to the slate, and hands every other request (master
// playlists included) to the router unchanged.
//
//   gateway::Gateway gw(k, http::New(k), secret);
//   httpd::ServerOptions opts;
//   opts.inline_handler = gw.Inline();
//   httpd::Server srv(opts, gw.Handler());
//
// Relayed answers never hold a handler worker: a decision that needs the
// database runs on a worker, but the transfer itself runs on the
// connection's I/O thread over a pool of kept-alive upstream connections,
// so a thousand slow viewers leave the workers to the hooks, the API and
// the panel. A viewer that leaves ends its upstream request. The fast path
// (Inline) answers "/healthz", refuses the internal tree to strangers and
// relays live requests whose decision is cached; everything else goes to
// the worker.
//
// Live decisions are remembered per rendition directory and client address
// (5 s when allowed, 3 s when refused with 401/403), under a fixed-size
// digest of that key; expired entries are dropped when met and by a sweep at
// most every 30 s (and, once the cache is full, at most every second), and
// past kMaxCacheEntries entries or kMaxCacheBytes bytes new decisions are not
// stored. A sweep that frees many entries hands the memory back to the
// system.
//
// Thread-safe; the handlers may run on any number of threads at once. The
// Gateway must outlive the server that serves it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/server.h"

namespace vekplane::kernel {
class Kernel;
}

namespace vekplane::gateway {

class Gateway {
 public:
  // The decision cache holds at most this many entries.
  static constexpr size_t kMaxCacheEntries = 100000;
  // ... and at most about this many bytes (entries and the texts they hold).
  static constexpr size_t kMaxCacheBytes = 32 << 20;

  // `K` gives the viewer decision (StreamAuth) and the media-server
  // addresses (its App's configuration); `App` is the router; `CDNSecret`
  // is sent to the HLS server as "Bearer <secret>". `AppInline` is the
  // router's own fast path, tried for the requests handed to the router;
  // none when empty. `AppBodyLimits` gives the router's body limits for
  // the requests handed to it; the server's defaults when empty.
  Gateway(kernel::Kernel* K, httpd::Handler App, std::string CDNSecret, httpd::InlineHandler AppInline = {},
          std::function<httpd::BodyLimits(const httpd::Request&)> AppBodyLimits = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The handler, on a worker thread.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);
  // The non-blocking fast path, on an I/O thread (see httpd::InlineHandler).
  bool ServeInline(httpd::ResponseWriter& w, httpd::Request& r);

  // ServeHTTP and ServeInline as the server's handler types; both refer to
  // this Gateway.
  httpd::Handler Handler();
  httpd::InlineHandler Inline();
  // The body limits for ServerOptions: the router's for what goes to it,
  // kMaxRequestBody and no uploads for the gateway's own paths.
  std::function<httpd::BodyLimits(const httpd::Request&)> BodyLimits();

  // Entries in the decision cache and the bytes they take, about; a sweep
  // of what has expired by now (the lookups do it by themselves). For tests.
  size_t CacheSize() const;
  size_t CacheBytes() const;
  void SweepCache();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether `peer` ("127.0.0.1:5000", "[::1]:80", a bare address) is a
// loopback address: 127.0.0.0/8, its IPv6-mapped form, or ::1.
bool isLoopback(std::string_view peer);

// Where the router-facing half of the routing sends a request, decided on
// the path as sent (RawPath) and the connection's peer: what ServeHTTP does
// before any decision. Pure, for the fuzz target and tests.
enum class Route { kHealth, kApp, kNotFound, kLive, kDvr };
Route RouteOf(std::string_view raw_path, std::string_view peer);

}  // namespace vekplane::gateway

#endif  // VEKPLANE_GATEWAY_GATEWAY_H_
