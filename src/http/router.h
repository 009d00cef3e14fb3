#ifndef VEKPLANE_HTTP_ROUTER_H_
#define VEKPLANE_HTTP_ROUTER_H_

// Router is the route table of the system's one HTTP handler: routes by
// method and path pattern, gathered in groups and mounts that each add their
// own middleware, and a matcher that tells, for a method and a path as sent,
// which route answers, or that none does (404), or that the path exists only
// for other methods (405, with those methods).
//
// Patterns: "/" separated segments; a segment is literal text, or a
// parameter "{name}" (any non-empty text up to the next "/") or
// "{name:expression}" whose RE2 expression must match the whole parameter,
// optionally followed by a literal suffix ("{token:[A-Za-z0-9]+}.m3u"); a
// last segment "*" takes the rest of the path, "/" included. Paths match
// exactly: a trailing "/" makes another path.
//
// The path is split at "/" as the client sent it, before percent-decoding,
// so an escaped "%2F" never makes a segment boundary; literal segments
// compare against the text as sent, and a parameter (and the rest under
// "*") is decoded before its expression is matched and before the handler
// sees it. Where several routes match, a literal segment wins over a
// parameter, a parameter over "*", and among parameters the one registered
// first.
//
//   Router r;
//   Group root = r.Root();
//   root.Get("/up", up);
//   Group admin = root.Mount("/api/admin").With({{"AuthSanctum", mw.AuthSanctum()}});
//   admin.Get("/dashboard", show);
//   Match m = r.Find("GET", "/api/admin/dashboard");
//
// Thread-safety: built on one thread; read-only (and safe to share) once
// built. Find is const and allocates only the parameter values.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpd/server.h"

namespace re2 {
class RE2;
}

namespace vekplane::http {

// The body a route takes unless its group or the route says otherwise:
// enough for any form or hook call of the system.
inline constexpr uint64_t kDefaultBodyLimit = 64 << 10;

// A middleware: the next handler in, the handler that wraps it out.
using Middleware = std::function<httpd::Handler(httpd::Handler)>;

// A middleware with the name the route table lists it under
// ("Csrf", "RouteName(web.login)", "Throttle(10,1)").
struct Layer {
  std::string Name;
  Middleware Fn;
};

// A handler with the name the route table lists it under (the controller
// method it calls).
struct Named {
  std::string Name;
  httpd::Handler Fn;
};

// One registered route, as the table lists it.
struct Route {
  std::string Method;
  std::string Path;           // the whole pattern, mount prefixes included
  std::string Name;           // the panel route name; empty where none
  std::string HandlerName;    // the Named handler's name; empty for a plain one
  std::vector<std::string> Middleware;  // names, outermost first, root's included
  int64_t Throttle = 0;       // requests per minute; 0 when not throttled
  httpd::Handler Handler;     // the route's middleware around its handler
  // Tried first on the server's I/O thread (Routes::ServeInline): its
  // middleware and handler must then do no blocking work other than what
  // ends in WouldBlock() (base/blocking.h), which hands it to a worker.
  bool Inline = false;
  // The largest body the server reads for the route (larger: 413), and
  // whether it takes uploads (multipart forms); the server applies both
  // before the body is read, so a refused body is never stored.
  uint64_t BodyLimit = kDefaultBodyLimit;
  bool TakesFiles = false;
};

// What Find decides.
struct Match {
  const http::Route* Found = nullptr;  // null: no route for this method
  // Parameter names and decoded values in pattern order; "*" holds the
  // decoded rest of a catch-all route.
  std::vector<std::pair<std::string, std::string>> Params;
  // When Found is null: the methods the path has, sorted; empty means 404.
  std::vector<std::string> Allowed;
};

// Parses a pattern into its segments; an error names what is wrong with it
// (for tests and the fuzz target; Add aborts on a malformed pattern, which
// is a programming error).
Error CheckPattern(std::string_view pattern);

class Router;

// A set of routes sharing a path prefix and middleware. Groups are cheap
// handles into their Router and may be copied.
class Group {
 public:
  Group() = default;  // a handle to nothing; assign one from a Router
  // A group under this one with `layers` appended to its middleware.
  Group With(std::vector<Layer> layers) const;
  // A group for the paths under `prefix` (no trailing "/"), with this
  // group's middleware.
  Group Mount(std::string_view prefix) const;
  // This group with `bytes` as the body limit of the routes registered
  // through it from now on (and of its subgroups).
  Group WithBodyLimit(uint64_t bytes) const;

  // Registers a route: `layers` run after the group's middleware and before
  // the handler. `name` and `throttle` are for the listing only (the
  // throttle's middleware is one of the layers). The route is returned
  // for marking (Inline) while the table is built.
  Route& Handle(std::string_view method, std::string_view pattern, httpd::Handler handler,
                std::vector<Layer> layers = {}, std::string_view name = "", int64_t throttle = 0);
  Route& Handle(std::string_view method, std::string_view pattern, Named handler,
                std::vector<Layer> layers = {}, std::string_view name = "", int64_t throttle = 0) {
    Route& r = Handle(method, pattern, std::move(handler.Fn), std::move(layers), name, throttle);
    r.HandlerName = std::move(handler.Name);
    return r;
  }
  Route& Get(std::string_view pattern, Named handler, std::vector<Layer> layers = {}) {
    return Handle("GET", pattern, std::move(handler), std::move(layers));
  }
  Route& Post(std::string_view pattern, Named handler, std::vector<Layer> layers = {}) {
    return Handle("POST", pattern, std::move(handler), std::move(layers));
  }
  Route& Get(std::string_view pattern, httpd::Handler handler, std::vector<Layer> layers = {}) {
    return Handle("GET", pattern, std::move(handler), std::move(layers));
  }
  Route& Post(std::string_view pattern, httpd::Handler handler, std::vector<Layer> layers = {}) {
    return Handle("POST", pattern, std::move(handler), std::move(layers));
  }

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<Layer> layers, uint64_t body_limit)
      : router_(router), prefix_(std::move(prefix)), layers_(std::move(layers)), body_limit_(body_limit) {}
  Router* router_ = nullptr;
  std::string prefix_;
  std::vector<Layer> layers_;
  uint64_t body_limit_ = kDefaultBodyLimit;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The group of the whole tree, without middleware of its own: the root
  // middleware (Use) wraps the dispatch of every request instead, 404 and
  // 405 included.
  Group Root() { return Group(this, "", {}, kDefaultBodyLimit); }
  // Root middleware, listed first on every route.
  void Use(Layer layer) { root_layers_.push_back(std::move(layer)); }
  const std::vector<Layer>& RootLayers() const { return root_layers_; }

  // The route for `method` on `raw_path` (the path as sent, without query).
  Match Find(std::string_view method, std::string_view raw_path) const;

  // Every route in registration order.
  const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

  struct Node;  // one segment position of the tree (router.cpp)

 private:
  friend class Group;
  Route& Add(std::string method, std::string pattern, httpd::Handler handler,
             std::vector<Layer> layers, std::string name, int64_t throttle);

  std::vector<Layer> root_layers_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<Node> root_;
};

}  // namespace vekplane::http

#endif  // VEKPLANE_HTTP_ROUTER_H_
