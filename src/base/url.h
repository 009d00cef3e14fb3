#ifndef VEKPLANE_BASE_URL_H_
#define VEKPLANE_BASE_URL_H_

// ParseURL reads a URL reference the way Go's url.Parse reads it, and refuses
// exactly what that parser refuses: a control byte before the fragment, a
// leading ":" (missing scheme), a malformed percent escape anywhere it is
// decoded, an escape of an ASCII byte or a character outside the host set
// in a host (IPv6 zones after "%25" have their own, looser set), a port that
// is not all digits, a userinfo character outside the allowed set, and a
// relative path whose first segment holds a colon. A scheme followed by
// anything but "/" is opaque: the rest up to "?" is kept as written and not
// checked. As in Go before 1.24.8, the bracketed part of a host is not
// checked to be an IPv6 address, and a host may hold more than one ":".
// Pure; any thread.
//
//   std::optional<base::URL> u = base::ParseURL("HTTP://[::1]:80/a%20b");
//   // u->Scheme "http", u->Host "[::1]:80", u->Hostname() "::1", u->Path "/a b"

#include <optional>
#include <string>
#include <string_view>

namespace vekplane::base {

struct URL {
  // Defaulted members let a test or caller name only the fields it sets.
  std::string Scheme{};    // lower-cased; "" when there is none
  std::string Opaque{};    // the rest of "scheme:rest" when rest is not rooted
  std::string User{};      // userinfo before "@" as written; "" when none
  std::string Host{};      // host[:port], escapes decoded ("[fe80::1%eth0]:80")
  std::string Path{};      // escapes decoded
  std::string RawPath{};   // the path as written when that is not how Path
                           // escapes back (e.g. "/a%2Fb"); otherwise ""
  std::string RawQuery{};  // after "?", as written
  std::string Fragment{};  // after "#", escapes decoded

  // Host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's last ":" ("" when there are none).
  std::string Port() const;

  bool operator==(const URL&) const = default;
};

// None when `raw` does not parse.
std::optional<URL> ParseURL(std::string_view raw);

// The scheme that begins `raw`, as written (a letter, then letters, digits,
// "+", "-" or ".", up to the first ":"); "" when there is none. ParseURL
// refuses a text that begins with ":" and lower-cases the scheme.
std::string_view LeadingScheme(std::string_view raw);

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_URL_H_
