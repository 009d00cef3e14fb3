#ifndef VEKPLANE_VIEW_ROUTES_H_
#define VEKPLANE_VIEW_ROUTES_H_

// The named panel routes and the URL builders used by the templates and by
// the HTTP layer's redirects and navigation. The route table is fixed; every
// function here is pure and safe from any thread.

#include <span>
#include <string>
#include <utility>
#include <string_view>

#include "base/value.h"

namespace vekplane::view {

// Every named route with its path pattern, in table order.
std::span<const std::pair<std::string_view, std::string_view>> NamedRoutes();

// The path pattern of a named route ("/channels/{id}"); empty for an unknown
// name.
std::string_view RoutePattern(std::string_view name);

// The URL of the named route below `root`: each parameter named in braces in
// the pattern is replaced (escaped as one path segment), the others become the
// query (sorted by name, each side query-escaped). An unknown name gives the
// root alone.
std::string Route(std::string_view root, std::string_view name, const Map& params);

// root without its trailing "/", then "/" and path without its leading "/";
// the root alone for the path "" or "/".
std::string Absolute(std::string_view root, std::string_view path);

// Whether path, trimmed of "/" on both sides ("/" when nothing is left),
// equals pattern or, for a pattern ending in "*", begins with what precedes it.
bool Is(std::string_view path, std::string_view pattern);

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_ROUTES_H_
