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

}  // namespace vekplane::session
