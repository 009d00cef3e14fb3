/*
 * Converts session data to and from JSON text, deep-copies data by a round trip through that text,
 * and reads an id from data that may have passed through JSON. JSONCopy gives an empty map when
 * the round trip yields no object.
 */
#include "session/store.h"

#include "base/json_read.h"
#include "httpx/json.h"

namespace vekplane::session {

std::string EncodeData(const Map& data) { return httpx::Encode(Value(data), httpx::PlainEscaping); }

std::optional<Map> DecodeData(std::string_view json) {
  Result<Value> v = base::ReadJSON(json);
  if (!v.ok() || !v->is_map()) return std::nullopt;
  return std::move(*v->if_map());
}

Map JSONCopy(const Map& data) { return DecodeData(EncodeData(data)).value_or(Map()); }

std::optional<int64_t> IDOf(const Map& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (const int64_t* i = it->second.if_int()) return *i;
  if (const double* d = it->second.if_double()) {
    // The bounds keep the cast inside int64, and the cast back rejects fractions: 7.0 gives 7,
    // while 7.5 casts to 7, which differs from 7.5, so none.
    if (*d >= -9.2e18 && *d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(*d)) == *d)
      return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace vekplane::session
