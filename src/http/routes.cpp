/*
 * Builds the system's route table on the kernel's middleware stack and controllers, and serves
 * requests through it. The constructor creates the groups, then wraps a lookup closure in the root
 * layers to make dispatch_, which Serve calls. ServeInline runs the same dispatch on the I/O
 * thread for Inline routes. It leaves a Matched record on the request so that a later Serve skips
 * a second Find. Build registers every group of endpoints in a fixed order. The three adapters
 * share one Routes through a shared_ptr, which keeps it alive while any adapter remains.
 */
#include "http/routes.h"

#include <fmt/format.h>

#include <utility>

#include "base/blocking.h"
#include "http/requests/requests.h"
#include "http/static_files.h"
#include "httpd/request.h"
#include "httpx/errors.h"
#include "web/errors.h"
#include "web/state.h"

namespace vekplane::http {

namespace {

constexpr std::string_view kUpPage = "<!DOCTYPE html><html><body>Application up</body></html>";
constexpr std::string_view kBuildCache = "public, max-age=31536000, immutable";
// The server hands the fast path bodies already read whole, far below this.
constexpr size_t kInlineBodyLimit = 1 << 20;

// Builds the Allow header value; Find returns the methods sorted, so PUT and DELETE on one path
// give "DELETE, PUT".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The route the fast path matched, kept on a request it hands to a worker
// so that the worker does not match it again.
struct Matched {
  const Route* Found = nullptr;
  std::vector<std::pair<std::string, std::string>> Params;
};

void Up(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(kUpPage);
}

// The static files and "/up": State only.
void RegisterRoot(Routes& rt) {
  Group& root = rt.G.Root;
  root.Get("/up", Up);
  // One StaticFiles handler serves both the "/build/" tree and the fixed root files; only the
  // "/build/" route adds the cache header.
  httpd::Handler files = StaticFiles(rt.K->App->Public);
  // Every answer under "/build/" is cached for a year, the plain 404 too:
  // the built names carry their content's hash.
  root.Get("/build/*", [files](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("Cache-Control", kBuildCache);
    files(w, r);
  });
  for (const char* p : {"/favicon.ico", "/favicon.svg", "/apple-touch-icon.png", "/robots.txt"})
    root.Get(p, files);
}

}  // namespace

// Member order matters: MW is built before C, which receives &MW. Use must run before the lookup
// is wrapped below, because the wrapping reads RootLayers only once, at the end of this
// constructor.
Routes::Routes(kernel::Kernel* k)
    : K(k), MW(k->App, &k->Install->GetInstallStatus, k->Integration.get()), C{k, resources::Resources{k->Tracker.get(), {}}, &MW} {
  Table.Use(Layer{"State", MW.State()});
  G.Root = Table.Root();
  G.Panel = G.Root.With({{"Session", MW.Session()}, {"Csrf", MW.Csrf()}});
  G.PanelPages = G.Panel.With({{"EnsureInstalled", MW.EnsureInstalled()},
                               {"AuthWeb", MW.AuthWeb()},
                               {"EnsureUiApiToken", MW.EnsureUiApiToken()}});
  // The body limit carries to groups derived from this one, so AdminAuth also takes up to
  // kAPIBodyLimit, while groups mounted from Root keep the default.
  G.Admin = G.Root.Mount("/api/admin").WithBodyLimit(kAPIBodyLimit);
  G.AdminAuth = G.Admin.With({{"AuthSanctum", MW.AuthSanctum()}});
  G.IntegrationAPI = G.Root.Mount("/api/v1").WithBodyLimit(kAPIBodyLimit);
  // One group per scope, each listing its layer by name, such as "Integration(epg)". The map key
  // lets the Register functions pick a scope's group.
  for (std::string_view scope : kIntegrationScopes) {
    G.Scopes.emplace(std::string(scope),
                     G.IntegrationAPI.With({{fmt::format("Integration({})", scope),
                                             MW.Integration(std::string(scope))}}));
  }
  G.Internal = G.Root.Mount("/api/internal");

  // The lookup captures this, so it must not run once Routes is gone; the adapters below keep it
  // alive through their shared_ptr.
  httpd::Handler lookup = [this](httpd::ResponseWriter& w, httpd::Request& r) {
    // ServeInline sets this record before it calls dispatch_ and leaves it on a request it
    // declines. Its own run and a worker's later Serve both take this branch, with no second Find.
    if (const Matched* pre = r.Context<Matched>()) {
      r.SetContext(web::RouteParams{pre->Params});
      pre->Found->Handler(w, r);
      return;
    }
    Match m = Table.Find(r.Method, r.RawPath);
    if (m.Found != nullptr) {
      r.SetContext(web::RouteParams{std::move(m.Params)});
      m.Found->Handler(w, r);
      return;
    }
    // No route: an empty Allowed means the path exists for no method (404); otherwise the answer
    // is 405 with the joined methods in "Allow".
    web::Ctx c(w, r);
    if (m.Allowed.empty()) {
      web::RenderError(c, httpx::NewHTTPError(404, "Not Found"));
    } else {
      web::RenderError(c, httpx::NewHTTPError(405, "Method Not Allowed", {{"Allow", Join(m.Allowed)}}));
    }
  };
  // Wrapping from the last root layer to the first leaves the first layer passed to Use outermost,
  // matching the listing order; with State alone, dispatch_ is State(lookup).
  for (auto it = Table.RootLayers().rbegin(); it != Table.RootLayers().rend(); ++it)
    lookup = it->Fn(std::move(lookup));
  dispatch_ = std::move(lookup);
}

void Routes::Serve(httpd::ResponseWriter& w, httpd::Request& r) const { dispatch_(w, r); }

bool Routes::ServeInline(httpd::ResponseWriter& w, httpd::Request& r) const {
  // Requests for non-Inline routes are declined before the body is touched, so nothing has to be
  // put back.
  Match m = Table.Find(r.Method, r.RawPath);
  if (m.Found == nullptr || !m.Found->Inline) return false;
  // The body is in memory here; kept so a declined request reads it again.
  Result<std::string> body = httpd::ReadAll(*r.Body, kInlineBodyLimit);
  if (!body.ok()) return false;
  r.Body = std::make_unique<httpd::StringBody>(*body);
  r.SetContext(Matched{m.Found, std::move(m.Params)});
  {
    // Blocked reports whether work inside dispatch_ ended in WouldBlock. Only a run that never
    // blocked counts as served inline.
    base::NonBlockingScope scope;
    dispatch_(w, r);
    if (!scope.Blocked()) return true;
  }
  // A fresh body is made from the saved copy because the handler may have read the previous one.
  // The Matched context stays on the request for the worker.
  r.Body = std::make_unique<httpd::StringBody>(std::move(*body));
  return false;
}

// This runs before the body is read, so only method and path decide. An unmatched request gets the
// default limit and no uploads, which is enough to answer it 404 or 405.
httpd::BodyLimits Routes::BodyLimitsOf(const httpd::Request& r) const {
  Match m = Table.Find(r.Method, r.RawPath);
  if (m.Found == nullptr) return httpd::BodyLimits{kDefaultBodyLimit, false};
  return httpd::BodyLimits{m.Found->BodyLimit, m.Found->TakesFiles};
}

Layer Routes::Throttle(int64_t maximum, int64_t minutes) const {
  return Layer{fmt::format("Throttle({},{})", maximum, minutes), MW.Throttle(maximum, minutes)};
}

// Layer order inside Panel's Session and Csrf: RouteName, then the throttle, then EnsureInstalled.
// A throttle of 0 adds no layer, and the route lists 0.
void Routes::PanelPublic(std::string_view method, std::string_view path, std::string_view name,
                         Named handler, int64_t throttle) {
  std::vector<Layer> layers;
  layers.push_back({fmt::format("RouteName({})", name), middleware::Stack::RouteName(std::string(name))});
  if (throttle > 0) layers.push_back(Throttle(throttle));
  layers.push_back({"EnsureInstalled", MW.EnsureInstalled()});
  G.Panel.Handle(method, path, std::move(handler), std::move(layers), name, throttle);
}

// Only RouteName is added here; the sign-in checks come from PanelPages' own layers.
void Routes::PanelPage(std::string_view path, std::string_view name, Named handler) {
  G.PanelPages.Handle("GET", path, std::move(handler),
                      {{fmt::format("RouteName({})", name), middleware::Stack::RouteName(std::string(name))}},
                      name);
}

// CompileRuleLists runs before any route is registered, so a bad rule list stops the start before
// a table exists. extra runs last, so where only parameters compete, the system's routes match
// first.
std::shared_ptr<Routes> Build(kernel::Kernel* k, const std::function<void(Routes&)>& extra) {
  requests::CompileRuleLists();
  auto rt = std::make_shared<Routes>(k);
  RegisterRoot(*rt);
  RegisterViewer(*rt);
  RegisterInternal(*rt);
  RegisterAdminAuth(*rt);
  RegisterChannels(*rt);
  RegisterCatalogueSets(*rt);
  RegisterSystemAPI(*rt);
  RegisterPanel(*rt);
  if (extra) extra(*rt);
  return rt;
}

httpd::Handler HandlerOf(std::shared_ptr<Routes> routes) {
  return [routes = std::move(routes)](httpd::ResponseWriter& w, httpd::Request& r) {
    routes->Serve(w, r);
  };
}

httpd::InlineHandler InlineHandlerOf(std::shared_ptr<Routes> routes) {
  return [routes = std::move(routes)](httpd::ResponseWriter& w, httpd::Request& r) {
    return routes->ServeInline(w, r);
  };
}

// All three adapters take the same Routes, so the server's body limits, fast path and normal path
// consult one table.
std::function<httpd::BodyLimits(const httpd::Request&)> BodyLimitsOf(std::shared_ptr<Routes> routes) {
  return [routes = std::move(routes)](const httpd::Request& r) { return routes->BodyLimitsOf(r); };
}

httpd::Handler New(kernel::Kernel* k) { return HandlerOf(Build(k)); }

}  // namespace vekplane::http
