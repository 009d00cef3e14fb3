#ifndef VEKPLANE_SESSION_DATABASE_H_
#define VEKPLANE_SESSION_DATABASE_H_

// Database is the session Store kept in the `sessions` table: `payload` holds
// standard Base64 of the data's JSON text, `last_activity` the whole Unix
// seconds of the last write, beside the user id, peer address and user agent
// of that write. A row whose last write lies more than the lifetime in the
// past reads as not found. Every kGCEvery writes the rows older than the
// lifetime are deleted, so the table does not keep sessions nobody can use.
// Statements run on the pool: never use the store inside a DB::Transaction.
//
// Thread-safe.

#include <atomic>
#include <chrono>

#include "dbx/dbx.h"
#include "session/store.h"

namespace vekplane::session {

class Database : public Store {
 public:
  // Writes between two GC runs over the table.
  static constexpr int kGCEvery = 1024;

  // `db` is not owned and must outlive the store.
  Database(dbx::DB* db, std::chrono::nanoseconds lifetime) : db(db), lifetime(lifetime) {}

  Error Destroy(std::string_view id) override;
  void Flush() override;  // errors ignored
  void GC(std::chrono::nanoseconds max_age) override;  // errors ignored
  std::optional<Map> Read(std::string_view id) override;
  Error Write(std::string_view id, const Map& data, std::optional<int64_t> user_id,
              std::string_view ip_address, std::string_view user_agent) override;
  Result<bool> Update(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                      std::string_view ip_address, std::string_view user_agent) override;
  Error DestroyUserSessions(int64_t user_id,
                            const std::function<bool(const Map&)>& keep) override;

 private:
  // The UPDATE of the row `id` with `args` (the columns after the id);
  // whether a row was changed. `args` is left as it was given.
  Result<bool> UpdateRow(std::string_view id, dbx::Args& args);
  void CountWrite();  // runs GC every kGCEvery writes

  dbx::DB* const db;
  const std::chrono::nanoseconds lifetime;
  std::atomic<int> writes_{0};  // writes since the last GC run
};

}  // namespace vekplane::session

#endif  // VEKPLANE_SESSION_DATABASE_H_
