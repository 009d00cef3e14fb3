#ifndef VEKPLANE_MODELS_MODELS_H_
#define VEKPLANE_MODELS_MODELS_H_

// Q is the query set: the database handle and the Executor every statement
// runs through (the pool, or one open transaction). Every query of every
// application table is a method of Q built from the pieces here: stamped
// insert and update, link-table synchronisation, paged lists (page.h,
// where.h) and eager loading (eager.h).
//
//   models::Q q = models::Q::ForPool(db);
//   Error err = q.Transaction([&](models::Q tx) -> Error {
//     VEK_TRY(int64_t id, tx.Insert("bouquets", attrs));
//     return tx.SyncPivot("bouquet_channel", "bouquet_id", id, "channel_id", ids);
//   });
//
// Q is a small value, copied freely; it keeps no state and no lock, so any
// thread may use the pool-bound one. A Q bound to a transaction belongs to
// the thread running the Transaction function and is not kept after it.
// Transactions are never nested, and inside one nothing uses the pool-bound
// Q: under SQLite the transaction holds the only connection (such a
// statement fails with dbx::ErrReentrant()).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dbx/dbx.h"
#include "models/attrs.h"
#include "models/page.h"
#include "models/where.h"

namespace vekplane::models {

struct Q {
  dbx::DB* DB = nullptr;
  dbx::Executor* Ex = nullptr;

  // The Q bound to the pool of `db`.
  static Q ForPool(dbx::DB& db) { return Q{&db, &db.Pool()}; }
  // The same DB with `tx` as the executor.
  Q Tx(dbx::Executor& tx) const { return Q{DB, &tx}; }

  // Runs fn inside a new transaction on the pool (also when this Q is bound
  // to a transaction): commits when fn returns no error, otherwise rolls back
  // and returns fn's error. An exception from fn rolls back and propagates.
  Error Transaction(const std::function<Error(Q)>& fn) const;

  // With timestamps on, reads the clock once and appends `created_at` and
  // then `updated_at` with that time when absent (attrs is extended in
  // place), then inserts; returns the new id.
  Result<int64_t> Insert(std::string_view table, Attrs& attrs, bool timestamps = true) const;
  // No columns: nothing runs. Otherwise, with timestamps on, appends
  // `updated_at` when absent and runs "UPDATE ... WHERE id = ?". A missing
  // id is no error.
  Error Update(std::string_view table, int64_t id, Attrs& attrs, bool timestamps = true) const;

  // Makes `table` hold exactly the links (ownerID, id) for the given ids
  // (duplicates count once): inserts the missing ones in the given order,
  // then deletes the unwanted ones. Opens no transaction of its own.
  Error SyncPivot(std::string_view table, std::string_view ownerColumn, int64_t ownerID,
                  std::string_view relatedColumn, const std::vector<int64_t>& relatedIDs) const;

  // Statement shortcuts through Ex (dbx::DB's Query, First, Count, Exec).
  Result<std::vector<dbx::Row>> Rows(std::string_view sql, const dbx::Args& args = {}) const {
    return DB->Query(*Ex, sql, args);
  }
  Result<std::optional<dbx::Row>> First(std::string_view sql, const dbx::Args& args = {}) const {
    return DB->First(*Ex, sql, args);
  }
  Result<int64_t> Count(std::string_view sql, const dbx::Args& args = {}) const {
    return DB->Count(*Ex, sql, args);
  }
  Result<dbx::ExecResult> Exec(std::string_view sql, const dbx::Args& args = {}) const {
    return DB->Exec(*Ex, sql, args);
  }

  // One page of a list: "SELECT COUNT(*) FROM table" + w.sql() for Total,
  // then head (default "SELECT * FROM table") + w.sql() + " ORDER BY " +
  // order + " LIMIT ? OFFSET ?", each row read by `read` (T(const Row&)).
  template <class T, class Read>
  Result<Page<T>> Paged(std::string_view table, const where& w, std::string_view head,
                        std::string_view order, int64_t page, int64_t perPage, Read read) const;

  // Empties every application table (the `migrations` table stays) and
  // resets their id sequences; then deletes every setting.
  Error WipeAllData() const;
};

template <class T, class Read>
Result<Page<T>> Q::Paged(std::string_view table, const where& w, std::string_view head,
                         std::string_view order, int64_t page, int64_t perPage, Read read) const {
  std::string cond = w.sql();
  VEK_TRY(int64_t total, Count("SELECT COUNT(*) FROM " + std::string(table) + cond, w.args));
  PageWindow win = pageWindow(page, perPage);
  std::string sql = head.empty() ? "SELECT * FROM " + std::string(table) : std::string(head);
  sql += cond;
  sql += " ORDER BY ";
  sql += order;
  sql += " LIMIT ? OFFSET ?";
  dbx::Args args = w.args;
  args.emplace_back(win.perPage);
  args.emplace_back(win.offset);
  VEK_TRY(std::vector<dbx::Row> rows, Rows(sql, args));
  Page<T> out;
  out.Items.reserve(rows.size());
  for (const dbx::Row& r : rows) out.Items.push_back(read(r));
  out.Total = total;
  out.PerPage = win.perPage;
  out.CurrentPage = win.page;
  return out;
}

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_MODELS_H_
