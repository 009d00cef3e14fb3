#ifndef VEKPLANE_MODULES_STREAM_SYNC_RESULT_H_
#define VEKPLANE_MODULES_STREAM_SYNC_RESULT_H_

// SyncResult is the outcome of a reconciliation of MediaMTX paths: for each
// path name touched or checked, the action taken ("add", "replace",
// "unchanged" or "delete"), in the order in which each name was first
// recorded. Recording a name again changes only its action.
//
//   SyncResult r;
//   r.Set("live/news", kSyncAdd);
//   r.Set("live/news", kSyncReplace);  // still first, now "replace"
//
// A value type; not safe for concurrent mutation.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace vekplane::modules::stream {

inline constexpr std::string_view kSyncAdd = "add";
inline constexpr std::string_view kSyncReplace = "replace";
inline constexpr std::string_view kSyncUnchanged = "unchanged";
inline constexpr std::string_view kSyncDelete = "delete";

class SyncResult {
 public:
  // A new name is appended; a known one keeps its place and takes `action`.
  void Set(std::string_view name, std::string_view action);
  // The recorded action; none when the name was never recorded.
  std::optional<std::string> Get(std::string_view name) const;
  // A copy of the names in order.
  std::vector<std::string> Names() const { return order_; }
  size_t Len() const { return order_.size(); }
  // Set for every name of `other`, in its order, with its action.
  void Merge(const SyncResult& other);
  // One key per name, in order, valued with the action (the "paths" of the
  // admin API's sync answers).
  Object ToObject() const;
  std::map<std::string, std::string, std::less<>> ToMap() const { return items_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> items_;  // name -> action
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_SYNC_RESULT_H_
