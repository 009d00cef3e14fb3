#ifndef VEKPLANE_WEB_STATE_H_
#define VEKPLANE_WEB_STATE_H_

// State is the per-request record that the middleware fill in and the
// handlers and the error renderer read: the panel session, the signed-in
// user or integration key, the route name, the request's root URL, the
// validator's database checker, the template engine and the parsed input.
// It lives in the request's context slot for State, so every layer of one
// request sees and changes the same record:
//
//   web::State& s = web::WithState(r, web::State{.Root = web::Root(r)});
//   ... web::StateOf(r).User = user; ...
//
// RouteParams is the slot the router fills with the matched route's
// parameters (name -> value, in pattern order); Ctx::Param reads it.
//
// Also here: who the client is (ClientIP), the root URL (Root) and whether
// the client wants JSON (ExpectsJSON), pure functions of the request and the
// process-wide configuration. A State belongs to the one task serving the
// request; it needs no lock.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/request.h"
#include "httpx/input.h"
#include "httpx/validation.h"
#include "models/integration.h"
#include "models/user.h"
#include "session/session.h"

namespace vekplane::view {
class Engine;
}

namespace vekplane::web {

struct State {
  std::optional<session::Session> Session;  // panel routes only
  std::optional<models::User> User;
  std::optional<models::IntegrationKey> IntegrationKey;
  std::string RouteName;  // "web.login"; empty where the route has none
  std::string Root;       // "https://panel.example", no trailing "/"
  httpx::DBChecker* Checker = nullptr;
  const view::Engine* Views = nullptr;
  std::optional<httpx::Input> Input;  // parsed on first use
};

// The matched route's parameters, set by the router in the request's
// context slot for RouteParams before the route's middleware runs.
struct RouteParams {
  std::vector<std::pair<std::string, std::string>> Values;
  // The value of `name`; nullptr when the route has no such parameter.
  const std::string* Find(std::string_view name) const;
};

// Attaches `state` to the request (replacing any earlier one) and returns
// the attached record.
State& WithState(httpd::Request& r, State state);

// The state attached to the request; without one, a fresh empty State that
// belongs to no request (writes to it are lost; it is replaced by the next
// such call on the same thread).
State& StateOf(httpd::Request& r);

// The peer address of the request without its port or IPv6 brackets
// ("[::1]:5000" gives "::1").
std::string PeerAddress(std::string_view remote_addr);

// Whether the request's TCP peer may speak for the client: loopback or in
// TRUSTED_PROXIES.
bool TrustedPeer(const httpd::Request& r);

// The client address. From a trusted peer with an X-Forwarded-For header,
// the header's items (every field, comma-separated, blanks trimmed) are
// walked from the right: trusted addresses are skipped and the first that is
// not trusted is the client; when all are trusted, the leftmost. A proxy
// that appends thus names the client, and an item the client wrote itself
// to the left is never believed. Otherwise the peer address.
std::string ClientIP(const httpd::Request& r);

// scheme "://" host: from a trusted peer the first items of
// X-Forwarded-Proto and X-Forwarded-Host when they are not empty; else
// "https" on TLS, "http" otherwise, and the request's Host.
std::string Root(const httpd::Request& r);

// True for a path beginning with "/api/", or when the first Accept item
// (cut at ";", trimmed) contains "/json" or "+json".
bool ExpectsJSON(const httpd::Request& r);

}  // namespace vekplane::web

#endif  // VEKPLANE_WEB_STATE_H_
