#ifndef VEKPLANE_MODULES_STREAM_COMPARE_H_
#define VEKPLANE_MODULES_STREAM_COMPARE_H_

// The comparison of a desired path configuration with the one MediaMTX
// holds. MediaMTX answers with its own forms (numbers as doubles, durations
// rewritten: "72h" comes back as "72h0m0s" or, from current versions, "3d"),
// so values are compared through a normal text rather than as they stand.
// Pure; any thread.

#include <string>

#include "base/value.h"

namespace vekplane::modules::stream {

// The comparison text of one configuration value (nullptr: absent):
//   absent or null      "null"
//   boolean             "bool:true" / "bool:false"
//   number              "num:" + shortest positional decimal (5.0 -> "num:5")
//   duration text       "dur:" + total seconds written like a number, for a
//                       non-empty text of the form [Nd][Nh][Nm][N[.N]s][Nms]
//                       in that order ("72h", "72h0m0s" and "3d" all give
//                       "dur:259200")
//   other text          "str:" + the text ("" included)
//   list or object      "json:" + compact JSON, object keys sorted and every
//                       number written as a double
// So a text "1" and a number 1 differ.
std::string normalize(const Value* value);

// Whether MediaMTX must be given `desired` again: some desired key is missing
// from `existing` or normalizes differently, or `desired` lacks "runOnInit"
// or "runOnOnline" while `existing` holds it set (true, a non-zero number, a
// non-empty text, a list or an object), so that a command left from an
// earlier configuration is removed. Other keys only `existing` has are
// MediaMTX's defaults and are ignored.
bool differs(const Map& existing, const Map& desired);

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_COMPARE_H_
