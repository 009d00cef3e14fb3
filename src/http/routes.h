#ifndef VEKPLANE_HTTP_ROUTES_H_
#define VEKPLANE_HTTP_ROUTES_H_

// New builds the system's one HTTP handler from the kernel: the root router
// with the request state on every request, "/up" and the static files, and
// the groups and mounts the endpoints are registered in, each with its
// middleware in the order below (outermost first; the route's own layers
// run after its group's):
//
//   root              State; 404 and 405 through RenderError (JSON under
//                     "/api/", HTML pages elsewhere; 405 with "Allow")
//   Panel             + Session, Csrf; each public route adds
//                     RouteName(name), its throttle, EnsureInstalled
//                     (PanelPublic does this)
//   PanelPages        + EnsureInstalled, AuthWeb, EnsureUiApiToken; each
//                     route adds RouteName(name) (PanelPage)
//   Admin             mount "/api/admin": the login, with its throttle
//   AdminAuth         + AuthSanctum; reset and restart add a throttle
//   IntegrationAPI    mount "/api/v1": "/me" adds Integration("")
//   Scopes["channels" | "lines" | "bouquets" | "profiles" | "epg" | "stats"]
//                     + Integration(scope)
//   Internal          mount "/api/internal", nothing added
//
// Bodies: every route takes up to kDefaultBodyLimit (64 KiB) and no uploads,
// the admin and integration APIs up to kAPIBodyLimit, and the watermark
// upload, the one route that takes a file, up to kUploadBodyLimit. The
// server applies them (BodyLimitsOf) before it reads a body.
//
// One middleware Stack, and with it one Limiter, serves every route; the
// throttle factory makes each throttle over that Limiter with a window of
// one minute. The table is built once and read-only afterwards.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/controllers/controllers.h"
#include "http/middleware/stack.h"
#include "http/router.h"
#include "httpd/server.h"
#include "kernel/kernel.h"
#include "web/ctx.h"

namespace vekplane::http {

// Body limits of the API mounts and of the upload route (see above).
inline constexpr uint64_t kAPIBodyLimit = 1 << 20;
inline constexpr uint64_t kUploadBodyLimit = 4 << 20;  // a 2 MiB image and room to refuse a larger one

// The route groups of the table, for the registration of endpoints.
struct Groups {
  Group Root;
  Group Panel;
  Group PanelPages;
  Group Admin;
  Group AdminAuth;
  Group IntegrationAPI;
  std::map<std::string, Group, std::less<>> Scopes;
  Group Internal;
};

// The scopes of the integration API's groups, in table order.
inline constexpr std::string_view kIntegrationScopes[] = {"channels", "lines",    "bouquets",
                                                          "profiles", "epg",      "stats"};

// The built table: the router, the middleware stack and the groups.
class Routes {
 public:
  explicit Routes(kernel::Kernel* k);
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Serves one request: the root middleware, then the matched route, or
  // the 404 or 405 answer.
  void Serve(httpd::ResponseWriter& w, httpd::Request& r) const;
  // The server's fast path: serves a request of an Inline route as Serve
  // does, inside a NonBlockingScope; declines (false, nothing written, the
  // body put back) every other request and one whose work would block.
  bool ServeInline(httpd::ResponseWriter& w, httpd::Request& r) const;
  // The body limits of the route that answers `r` (the defaults when none
  // does), for the server, on its I/O thread.
  httpd::BodyLimits BodyLimitsOf(const httpd::Request& r) const;

  // The throttle factory: `maximum` requests per `minutes` over the one
  // Limiter, listed as "Throttle(maximum,minutes)".
  Layer Throttle(int64_t maximum, int64_t minutes = 1) const;

  // A public panel route: RouteName(name), the throttle when `throttle` is
  // above 0, EnsureInstalled, then `handler`.
  void PanelPublic(std::string_view method, std::string_view path, std::string_view name,
                   Named handler, int64_t throttle = 0);
  // A signed-in panel page: RouteName(name), then `handler`.
  void PanelPage(std::string_view path, std::string_view name, Named handler);

  kernel::Kernel* const K;
  middleware::Stack MW;
  controllers::Controllers C;
  Router Table;
  Groups G;

 private:
  httpd::Handler dispatch_;  // the root middleware around the route lookup
};

// A method of Controllers as a route handler (through Adapt) on the table's
// one Controllers record, listed under `name` (the method's own name).
using Method = Error (controllers::Controllers::*)(web::Ctx&) const;
Named Bind(const Routes& rt, Method m, std::string_view name);

// The admin API's sign-in: the throttled login on the admin mount, "me"
// and "logout" behind AuthSanctum.
void RegisterAdminAuth(Routes& rt);

// The viewer endpoints on the root group (the playlists and the guide
// with their throttles) and the internal hooks on the internal mount.
void RegisterViewer(Routes& rt);
void RegisterInternal(Routes& rt);
// The profile, bouquet, line and guide-source sets on the signed-in admin
// group and on the integration groups "profiles", "bouquets", "lines" and
// "epg" (without the import of all sources).
void RegisterCatalogueSets(Routes& rt);

// The channel routes on `g` (paths relative to it); the two watermark
// routes only with `watermark`. RegisterChannels puts them on the admin
// API with the watermark routes and on the integration API's "channels"
// group without them.
void channelRoutes(Group& g, const Routes& rt, bool watermark);
void RegisterChannels(Routes& rt);
// The panel: the public routes (sign-in, sign-out, setup, support login)
// and the signed-in pages.
void RegisterPanel(Routes& rt);
// The system's routes: dashboard, statistics, events, administrators,
// integration keys and webhooks under the admin API; "/me" and the "stats"
// group under the integration API.
void RegisterSystemAPI(Routes& rt);

// Builds the table; `extra` (tests) registers more routes after the
// system's own, before the table is sealed. The handlers' rule lists are
// compiled first (requests::CompileRuleLists), so a list with an unknown rule
// stops the start as a malformed route does.
std::shared_ptr<Routes> Build(kernel::Kernel* k, const std::function<void(Routes&)>& extra = {});

// The handler of Build(k).
httpd::Handler New(kernel::Kernel* k);

// A handler answering through the Routes it holds.
httpd::Handler HandlerOf(std::shared_ptr<Routes> routes);
// The fast path of the same Routes (ServeInline), for ServerOptions.
httpd::InlineHandler InlineHandlerOf(std::shared_ptr<Routes> routes);
// The body limits of the same Routes (BodyLimitsOf), for ServerOptions.
std::function<httpd::BodyLimits(const httpd::Request&)> BodyLimitsOf(std::shared_ptr<Routes> routes);

}  // namespace vekplane::http

#endif  // VEKPLANE_HTTP_ROUTES_H_
