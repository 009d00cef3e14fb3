#ifndef VEKPLANE_SESSION_COOKIE_H_
#define VEKPLANE_SESSION_COOKIE_H_

// HTTP cookies as the session cookie travels: ReadCookies takes the
// name=value pairs out of a request's Cookie header fields, and
// Cookie::String writes one Set-Cookie value. Both follow Go's net/http
// rules (readCookies and Cookie.String), so browsers see the same texts.
// Pure functions over values; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/header.h"
#include "base/time.h"

namespace vekplane::session {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;    // no Path attribute when empty
  std::string Domain;  // no Domain attribute when empty or not a valid domain
  std::optional<Time> Expires;
  bool HttpOnly = false;
  bool Secure = false;
  session::SameSite SameSite = session::SameSite::kDefault;

  // The Set-Cookie text: "name=value; Path=...; Domain=...; Expires=<HTTP
  // date>; HttpOnly; Secure; SameSite=Lax|Strict|None", each attribute only
  // when set. Bytes a cookie cannot carry are dropped from the value and the
  // path; a value holding a space or a comma is written in double quotes; a
  // leading "." of the domain is dropped. Empty when the name is not a valid
  // token.
  std::string String() const;
};

// The cookies of every "Cookie" field of `h`, in order: pairs are separated
// by ";" and trimmed; a pair with a name that is not a token or a value
// holding bytes a cookie cannot carry is skipped; one pair of double quotes
// around a value is removed. With a non-empty `filter` only cookies of that
// name are returned. Only Name and Value are set.
std::vector<Cookie> ReadCookies(const base::Header& h, std::string_view filter);

// Adds a Set-Cookie field for `c` to `h`, unless its text is empty.
void SetCookie(base::Header& h, const Cookie& c);

}  // namespace vekplane::session

#endif  // VEKPLANE_SESSION_COOKIE_H_
