#ifndef VEKPLANE_DBX_DRIVER_H_
#define VEKPLANE_DBX_DRIVER_H_

// The seam between DB and the two client libraries (internal to dbx). A
// driver owns its connections; DB adds rebinding, argument normalisation,
// error texts and the transaction protocol on top.

#include <memory>
#include <string>

#include "base/result.h"
#include "dbx/dbx.h"

namespace vekplane::dbx::internal {

// One open transaction, pinned to one connection. The destructor rolls back
// a transaction that was neither committed nor rolled back and gives the
// connection back.
class TxExecutor : public Executor {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Executor& Pool() = 0;
  virtual Result<std::unique_ptr<TxExecutor>> Begin() = 0;
  virtual Error Close() = 0;
};

struct SqliteSettings {
  std::string uri;                   // the SQLite URI filename, without _pragma options
  std::vector<std::string> pragmas;  // "foreign_keys(1)", ... run in order after opening
  std::string create_file;           // the database file to create 0600 before opening, or ""
};

std::unique_ptr<Driver> NewSqliteDriver(SqliteSettings settings);
// Fails when `url` cannot be parsed as a libpq connection string or URI.
Result<std::unique_ptr<Driver>> NewPostgresDriver(const std::string& url, int max_open);

// The error of a failed statement: the driver's message with a DriverError.
Error DriverFailure(std::string message, int sqlite_code, std::string sql_state);

}  // namespace vekplane::dbx::internal

#endif  // VEKPLANE_DBX_DRIVER_H_
