#ifndef VEKPLANE_HTTPX_DATE_H_
#define VEKPLANE_HTTPX_DATE_H_

// ParseDate reads a date or date-time sent in request input (an access
// token's expiry, a recording filter, the "date" and "after" rules). Pure and
// safe to call from any thread.

#include <optional>

#include "base/time.h"
#include "base/value.h"

namespace vekplane::httpx {

// The instant a text value names, in UTC; none for any other kind of value,
// a blank text or a text no accepted form reads. The text is trimmed first,
// then must be wholly one of:
//
//   2006-01-02T15:04:05Z07:00   ("Z" or a ±hh:mm offset; RFC 3339)
//   2006-01-02T15:04:05         2006-01-02T15:04
//   2006-01-02 15:04:05         2006-01-02 15:04
//   2006-01-02                  (midnight)
//   2006-01-02 15:04:05Z07:00
//
// The year has four digits, month, day, minutes and seconds two, the hour one
// or two; every form with seconds takes a fraction after a point or a comma
// ("05.5", "05,123"). Forms without a zone are UTC; an offset is converted to
// UTC. A field out of range (month 13, 31 April, hour 24, minute 60) fails.
std::optional<Time> ParseDate(const Value& value);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_DATE_H_
