/*
 * Counts matching rows for the unique and exists rules with one parameterised COUNT(*) on the
 * pool, after checking each table and column name it splices into the SQL text; values only ever
 * travel as bound arguments.
 */
#include "httpx/validation_db.h"

#include "base/text.h"

namespace vekplane::httpx {

// ASCII lowercase, digits and "_" only, so "Users", "public.users" and any quoting or punctuation
// are refused.
bool IsSafeIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<int64_t> SQLChecker::Count(std::string_view table, std::string_view column,
                                  std::string_view value, std::string_view except_column,
                                  const std::optional<std::string>& except_value) {
  // An except column without a value, or a value without a column, adds no clause.
  bool except = !except_column.empty() && except_value.has_value();
  // Without an except clause the table is checked again in the third place, so the list always
  // holds three names.
  for (std::string_view name : {table, column, except ? except_column : table}) {
    if (!IsSafeIdentifier(name)) {
      return Error("validation: refused SQL identifier " + base::Quote(name));
    }
  }
  std::string sql = "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " +
                    std::string(column) + " = ?";
  dbx::Args args{std::string(value)};
  if (except) {
    sql += " AND " + std::string(except_column) + " <> ?";
    args.emplace_back(*except_value);
  }
  return db_.Count(db_.Pool(), sql, args);
}

}  // namespace vekplane::httpx
