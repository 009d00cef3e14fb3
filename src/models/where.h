#ifndef VEKPLANE_MODELS_WHERE_H_
#define VEKPLANE_MODELS_WHERE_H_

// The condition builder of the list queries, and the argument-list builder
// of every " IN (" condition.
//
//   models::where w;
//   w.add("deleted_at IS NULL");
//   if (enabled) w.add("is_enabled = ?", {*enabled});
//   w.addSearch({"name", "slug"}, term);
//   sql += w.sql();   // " WHERE deleted_at IS NULL AND is_enabled = ? AND (...)"
//
// A value type; not safe for concurrent mutation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/value.h"

namespace vekplane::models {

// "NULL" for 0 (an IN list that matches no row), else n "?" joined by ", ".
std::string placeholders(size_t n);

struct where {
  std::vector<std::string> conds;
  dbx::Args args;  // in the order of the "?" marks of conds

  // Appends a condition and its arguments.
  where& add(std::string_view cond, const dbx::Args& condArgs = {});
  // A non-empty term adds one condition over all columns: each followed by
  // " LIKE ?", joined by " OR ", in parentheses unless there is one column,
  // with "%" + term + "%" once per column. The term is used as given: "%"
  // and "_" in it act as wildcards.
  where& addSearch(const std::vector<std::string>& columns, std::string_view term);
  // "" with no conditions, else " WHERE " + conds joined by " AND ".
  std::string sql() const;
};

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_WHERE_H_
