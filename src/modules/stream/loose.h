#ifndef VEKPLANE_MODULES_STREAM_LOOSE_H_
#define VEKPLANE_MODULES_STREAM_LOOSE_H_

// The loose readers of values decoded from MediaMTX's answers, which may
// carry a field as a number, a text, a boolean or not at all depending on
// the MediaMTX version. nullptr stands for an absent value. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"

namespace vekplane::modules::stream {

// The member `key` of `m`; nullptr when absent.
inline const Value* field(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// "" for absent or null; "1" for true and "" for false; a number in its
// shortest positional form; a text unchanged; a list or an object as compact
// JSON.
std::string str(const Value* v);

// 0 for absent or null; a number as it is; 1 for true and 0 for false; a
// text read as a number (0 when it is not one); 0 for anything else.
double num(const Value* v);

// A counter read through num, cut toward zero; 0 when not finite, and held
// within the 64-bit range.
int64_t wholeNum(const Value* v);

// total + n for a running total of counters (bytes, rates): a negative
// counter (which no real one is) adds nothing, and the total stops at the
// 64-bit maximum instead of overflowing. Never negative for a total that
// starts at 0.
int64_t addCounter(int64_t total, int64_t n);

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_LOOSE_H_
