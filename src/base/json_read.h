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
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace vekplane::base {

// Nesting deeper than this is refused (Go's decoder has the same limit).
inline constexpr std::size_t kMaxJSONDepth = 10000;

// How ReadJSON reads; the defaults are the stored-JSON form above.
struct JSONReadOptions {
  // Numbers as Number values holding their literal text ("1.50" stays
  // "1.50"), as request input keeps them, instead of doubles.
  bool numbers_as_text = false;
  // Only the first value is read; what follows it is not looked at (Go's
  // json.Decoder reading a request body), instead of requiring exactly one.
  bool first_value_only = false;
  // An escaped surrogate without its partner (JavaScript writes one for a
  // lone surrogate) reads as U+FFFD instead of failing the document.
  bool lone_surrogates_as_fffd = false;
};

// The value of `text`, which must be exactly one JSON document (white space
// around it allowed) unless `opts` says otherwise. Errors: malformed JSON, a
// number out of the double range, nesting deeper than kMaxJSONDepth.
Result<Value> ReadJSON(std::string_view text, const JSONReadOptions& opts = {});

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_JSON_READ_H_
