#ifndef VEKPLANE_BASE_JSON_READ_H_
#define VEKPLANE_BASE_JSON_READ_H_

// ReadJSON decodes one JSON document into a Value in the form in which
// stored JSON comes back to the system (cached values, session data):
// objects as Maps, arrays as Lists, every number as a double, null as a null
// Value. Numbers are converted from their literal text with Go's ParseFloat,
// so a value written with the shortest round-trip digits reads back exactly.
// A key repeated in one object keeps its last value; a byte of a text that
// is not valid UTF-8 reads as U+FFFD (Go's decoder does both). Pure;
// thread-safe.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace vekplane::base {

// Nesting deeper than this is refused (Go's decoder has the same limit).
inline constexpr std::size_t kMaxJSONDepth = 10000;

// The value of `text`, which must be exactly one JSON document (white space
// around it allowed). Errors: malformed JSON, a number out of the double
// range, nesting deeper than kMaxJSONDepth.
Result<Value> ReadJSON(std::string_view text);

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_JSON_READ_H_
