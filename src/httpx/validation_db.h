#ifndef VEKPLANE_HTTPX_VALIDATION_DB_H_
#define VEKPLANE_HTTPX_VALIDATION_DB_H_

// SQLChecker is the DBChecker over a database handle: it counts rows with one
// COUNT(*) statement on the pool. Table and column names are written into
// the SQL text, so only names made of a-z, 0-9 and "_" are accepted; any
// other name is refused with an error before anything runs (the rules then
// read the count as 0). Values always travel as bound arguments. As
// thread-safe as the DB it wraps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dbx/dbx.h"
#include "httpx/validation.h"

namespace vekplane::httpx {

class SQLChecker : public DBChecker {
 public:
  // `db` must outlive the checker.
  explicit SQLChecker(dbx::DB& db) : db_(db) {}

  // SELECT COUNT(*) FROM table WHERE column = ? [AND except_column <> ?].
  Result<int64_t> Count(std::string_view table, std::string_view column, std::string_view value,
                        std::string_view except_column,
                        const std::optional<std::string>& except_value) override;

 private:
  dbx::DB& db_;
};

// Whether `name` may stand in SQL text as a table or column name: one or more
// of a-z, 0-9 and "_".
bool IsSafeIdentifier(std::string_view name);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_VALIDATION_DB_H_
