#ifndef VEKPLANE_HTTPX_JSON_H_
#define VEKPLANE_HTTPX_JSON_H_

// The system's JSON writer. Encode writes a Value with one of three escaping
// settings: Objects keep their insertion order, plain maps are written with
// their keys in byte order, integers plainly, floats in positional notation
// with at least one digit after the point (2.0, never an exponent; NaN and
// the infinities as 0), Numbers as their literal text. Also the time texts
// used in JSON records. Everything here is pure and safe from any thread.
//
//   std::string body = httpx::Encode(Obj({"message", "Saved.", "id", 7}),
//                                    httpx::APIEscaping);

#include <optional>
#include <string>

#include "base/time.h"
#include "base/value.h"

namespace vekplane::httpx {

using ::vekplane::Obj;
using ::vekplane::Object;

// The four switches, always in this order.
struct Escaping {
  bool Pretty = false;          // newline and four spaces per level; ": "
  bool EscapeSlash = false;     // "/" as "\/"
  bool EscapeNonASCII = false;  // every character above U+007F as \u escapes
  bool HexEscapeHTML = false;   // " < > & ' as \u0022 \u003C \u003E \u0026 \u0027
};

// Ordinary API answers: compact, everything escaped.
inline constexpr Escaping APIEscaping{false, true, true, true};
// Bodies of HTTP errors and server errors: indented, non-ASCII escaped.
inline constexpr Escaping ErrorEscaping{true, false, true, false};
// Webhook bodies: compact, nothing escaped beyond what JSON requires.
inline constexpr Escaping PlainEscaping{false, false, false, false};

// The JSON text of `v`, without a trailing newline. Every kind of Value has a
// JSON form, so encoding cannot fail. Strings are read as UTF-8, a byte that
// does not begin a valid sequence standing for U+FFFD; with EscapeNonASCII
// off, bytes above 0x7F (invalid ones too) are copied unchanged.
std::string Encode(const Value& v, Escaping escaping);

// null for no time; else the UTC text "2026-03-04T05:06:07.123456Z" (six
// fraction digits, cut, never rounded).
Value Timestamp(std::optional<Time> t);
// The UTC text "2026-03-04T05:06:07+00:00" (fraction dropped); both names
// give the same text.
std::string ISO8601(Time t);
std::string RFC3339(Time t);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_JSON_H_
