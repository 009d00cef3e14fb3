#ifndef VEKPLANE_SESSION_MANAGER_H_
#define VEKPLANE_SESSION_MANAGER_H_

// Manager reads the browser's session at the start of a panel request and
// writes it back with the session cookie at the end:
//
//   session::Session s = manager.Start(request);
//   ... the handler works on s ...
//   if (Error err = manager.Save(writer, request, s, user_id)) ...  // before the headers go out
//
// A cookie naming a session that is unknown, expired or unreadable is never
// adopted: such a request starts a new session under a new identifier.
//
// Thread-safe: one Manager serves every request; its store is thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "session/cookie.h"
#include "session/session.h"
#include "session/store.h"

namespace vekplane::session {

class Manager {
 public:
  // `store` is not owned and must outlive the Manager.
  Manager(session::Store* store, config::SessionConfig cfg) : Store(store), Cfg(std::move(cfg)) {}

  // The request's session: the one its first cookie named Cfg.Cookie names
  // when the store has it, else a new one with a new identifier. Adds a
  // CSRF token when there is none and ages the flash data.
  Session Start(const httpd::Request& r) const;

  // Deletes the identifier the session was regenerated from, writes the
  // session with the peer's address and user agent (a session read at Start
  // only while the store still holds it, so that a sign-out by a concurrent
  // request is never undone; one this request created is inserted), and
  // adds the session cookie (when Cfg.Cookie is not empty) to w's header. A failing delete is
  // returned and then nothing is written and no cookie is set, so a logout
  // or login whose old session survived never looks successful; a failing
  // write is ignored (the request's changes to the session are lost).
  Error Save(httpd::ResponseWriter& w, const httpd::Request& r, Session& s,
             std::optional<int64_t> user_id) const;

  // The session cookie for identifier `id`, expiring Cfg.Lifetime minutes
  // from now.
  Cookie SessionCookie(std::string_view id) const;

  session::Store* const Store;
  const config::SessionConfig Cfg;
};

// The host part of a "host:port" peer address, without the brackets of an
// IPv6 address ("[::1]:80" gives "::1"); the whole text when it has no port.
std::string PeerIP(std::string_view remote_addr);

}  // namespace vekplane::session

#endif  // VEKPLANE_SESSION_MANAGER_H_
