/*
 * Implements Q's transaction wrapper, the stamped insert and update, link-table synchronisation,
 * and the page-window arithmetic that Q::Paged uses for LIMIT and OFFSET. Every statement goes
 * through DB with Ex as the executor. The one exception is Transaction, which asks DB for a new
 * transaction and hands fn a Q bound to it. Attrs passed to Insert and Update are extended in
 * place, so callers see the stamps that were written.
 */
#include "models/models.h"

#include <limits>
#include <unordered_set>

#include "clock/clock.h"

namespace vekplane::models {

PageWindow pageWindow(int64_t page, int64_t perPage) {
  PageWindow w;
  // A perPage below 1 falls back to kDefaultPerPage (15 in the tests), and a page below 1 becomes
  // page 1.
  w.perPage = perPage < 1 ? kDefaultPerPage : perPage;
  w.page = page < 1 ? 1 : page;
  // A page far beyond the last must read nothing, not wrap round.
  const int64_t skipped = w.page - 1;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The product is clamped instead of computed when it would pass the int64 maximum. pageWindow(3,
  // 10) gives skipped 2 and offset 20. pageWindow(kMax, 15) has skipped kMax-1 > kMax/15, so the
  // offset is kMax. pageWindow(2, kMax) has 1 > 1 false, so 1*kMax fits.
  w.offset = skipped > kMax / w.perPage ? kMax : skipped * w.perPage;
  return w;
}

Error Q::Transaction(const std::function<Error(Q)>& fn) const {
  dbx::DB* db = DB;
  // The transaction is opened through DB, not Ex, so it always starts on the pool. fn receives a
  // fresh Q whose executor is the transaction, and dbx decides commit or rollback from fn's
  // result.
  return db->Transaction([&](dbx::Executor& tx) { return fn(Q{db, &tx}); });
}

Result<int64_t> Q::Insert(std::string_view table, Attrs& attrs, bool timestamps) const {
  if (timestamps) {
    // The clock is read once, so created_at and updated_at get the same instant when both are
    // appended.
    Time now = clock::Now();
    if (!attrs.Has("created_at")) attrs.Set("created_at", now);
    if (!attrs.Has("updated_at")) attrs.Set("updated_at", now);
  }
  return DB->Insert(*Ex, table, attrs.cols(), attrs.vals());
}

Error Q::Update(std::string_view table, int64_t id, Attrs& attrs, bool timestamps) const {
  // With no columns the call returns before reading the clock or reaching the executor, and attrs
  // stays empty.
  if (attrs.Len() == 0) return Error();
  if (timestamps && !attrs.Has("updated_at")) attrs.Set("updated_at", clock::Now());
  return DB->UpdateByID(*Ex, table, id, attrs.cols(), attrs.vals());
}

Error Q::SyncPivot(std::string_view table, std::string_view ownerColumn, int64_t ownerID,
                   std::string_view relatedColumn, const std::vector<int64_t>& relatedIDs) const {
  const std::string t(table), owner(ownerColumn), related(relatedColumn);
  // Table and column names are spliced into the SQL text, and only the owner and related ids are
  // bound.
  VEK_TRY(
      std::vector<dbx::Row> rows,
      Rows("SELECT " + related + " AS rid FROM " + t + " WHERE " + owner + " = ?", {ownerID}));
  std::vector<int64_t> present;
  std::unordered_set<int64_t> presentSet;
  for (const dbx::Row& r : rows) {
    int64_t rid = r.Int64("rid");
    // present keeps the first-seen order of existing links and drops repeated rows, so each stale
    // link is deleted by one statement.
    if (presentSet.insert(rid).second) present.push_back(rid);
  }
  const std::string insertSQL =
      "INSERT INTO " + t + " (" + owner + ", " + related + ") VALUES (?, ?)";
  std::unordered_set<int64_t> wanted;
  for (int64_t id : relatedIDs) {
    // An id that is already linked is skipped, so its row, and that row's id, stays untouched.
    if (!wanted.insert(id).second) continue;  // a duplicate counts once
    if (presentSet.count(id) == 0) VEK_RETURN_IF_ERROR(Exec(insertSQL, {ownerID, id}).error());
  }
  const std::string deleteSQL =
      "DELETE FROM " + t + " WHERE " + owner + " = ? AND " + related + " = ?";
  // Deletes run only after every insert succeeded. Any failing statement returns at once, and
  // undoing the statements that ran before it is left to the caller's transaction.
  for (int64_t id : present) {
    if (wanted.count(id) == 0) VEK_RETURN_IF_ERROR(Exec(deleteSQL, {ownerID, id}).error());
  }
  return Error();
}

}  // namespace vekplane::models
