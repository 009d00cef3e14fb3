/*
 * Loose readers over MediaMTX's Str and Num that also accept booleans, plus saturating integer
 * helpers for summing byte counters.
 */
#include "modules/stream/loose.h"

#include <cmath>
#include <limits>

#include "services/mediamtx.h"

namespace vekplane::modules::stream {

std::string str(const Value* v) {
  if (v != nullptr && v->is_bool()) return *v->if_bool() ? "1" : "";
  return services::MediaMtxClient::Str(v);
}

double num(const Value* v) {
  if (v != nullptr && v->is_bool()) return *v->if_bool() ? 1 : 0;
  return services::MediaMtxClient::Num(v);
}

int64_t wholeNum(const Value* v) {
  const double d = std::trunc(num(v));
  if (!std::isfinite(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The check against max - n comes before the add because total + n itself would overflow.
int64_t addCounter(int64_t total, int64_t n) {
  if (n <= 0) return total;
  if (total > std::numeric_limits<int64_t>::max() - n) return std::numeric_limits<int64_t>::max();
  return total + n;
}

}  // namespace vekplane::modules::stream
