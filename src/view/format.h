#ifndef VEKPLANE_VIEW_FORMAT_H_
#define VEKPLANE_VIEW_FORMAT_H_

// How template values become page text: the plain text form (`stringify`,
// also what {{.X}} prints), HTML escaping (`Escape`, the `e` function) and
// JSON for inline scripts (`JSON`, the `json` function). Pure functions.

#include <string>
#include <string_view>

#include "base/value.h"

namespace vekplane::view {

// Null → ""; text → itself; a JSON number → its literal; integers in decimal;
// booleans "true"/"false"; floats in the shortest form that reads back, with
// an exponent when the decimal exponent is below -4 or at least 6 ("1e+06",
// as Go's %v). Lists
// print as "[a b]", maps and Objects as "map[k:v]" (nulls inside as "<nil>").
std::string stringify(const Value& v);
// stringify appended to *out.
void AppendText(std::string* out, const Value& v);

// stringify, then & < > " ' as entities ("&#039;" for the apostrophe); a byte
// that is not valid UTF-8 becomes U+FFFD.
std::string Escape(const Value& v);

// JSON for an inline script: no HTML escaping, "/" as "\/", every character
// above U+007F as \u escapes (surrogate pairs above U+FFFF). Maps are written
// with sorted keys, Objects in their order.
std::string JSON(const Value& v);

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_FORMAT_H_
