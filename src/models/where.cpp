/*
 * Builds the SQL condition text and its arguments for list queries. add and addSearch append
 * conditions whose "?" arguments go to args in the same order, and sql joins the conditions into a
 * WHERE clause.
 */
#include "models/where.h"

namespace vekplane::models {

std::string placeholders(size_t n) {
  // An empty IN list is invalid SQL, while "IN (NULL)" is valid and matches no row.
  if (n == 0) return "NULL";
  std::string out = "?";
  for (size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

where& where::add(std::string_view cond, const dbx::Args& condArgs) {
  conds.emplace_back(cond);
  args.insert(args.end(), condArgs.begin(), condArgs.end());
  return *this;
}

where& where::addSearch(const std::vector<std::string>& columns, std::string_view term) {
  if (term.empty() || columns.empty()) return *this;
  std::string cond;
  std::string like = "%" + std::string(term) + "%";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cond += " OR ";
    cond += columns[i] + " LIKE ?";
    args.emplace_back(like);
  }
  // The parentheses keep the OR group whole when sql joins the conditions with AND.
  conds.push_back(columns.size() == 1 ? cond : "(" + cond + ")");
  return *this;
}

std::string where::sql() const {
  if (conds.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

}  // namespace vekplane::models
