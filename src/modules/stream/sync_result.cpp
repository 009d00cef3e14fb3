#include "modules/stream/sync_result.h"

namespace vekplane::modules::stream {

void SyncResult::Set(std::string_view name, std::string_view action) {
  auto it = items_.find(name);
  if (it != items_.end()) {
    it->second = std::string(action);
    return;
  }
  order_.emplace_back(name);
  items_.emplace(std::string(name), std::string(action));
}

std::optional<std::string> SyncResult::Get(std::string_view name) const {
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void SyncResult::Merge(const SyncResult& other) {
  for (const std::string& name : other.order_) Set(name, other.items_.find(name)->second);
}

Object SyncResult::ToObject() const {
  Object out;
  for (const std::string& name : order_) out.Set(name, Value(items_.find(name)->second));
  return out;
}

}  // namespace vekplane::modules::stream
