/*
 * Issues the row-locking SELECTs that order a bouquet deletion against line writes and other
 * deletions, and the count the deletion checks once those locks are held. The two lock functions
 * run only under PostgreSQL and return an empty Error at once on any other database. A caller runs
 * them inside its write transaction, takes the locks first, and only then calls CountLinesOnlyIn,
 * so the count sees state that no concurrent writer can still change.
 */
#include "models/line_scope.h"

#include <algorithm>
#include <string>

#include "models/where.h"

namespace vekplane::models {

Error LockBouquetForDelete(const Q& q, int64_t bouquetID) {
  // Any database other than PostgreSQL returns success without running a statement, because the
  // held connection already keeps transactions from overlapping.
  if (!q.DB->IsPostgres()) return Error();
  VEK_RETURN_IF_ERROR(
      q.Rows("SELECT id FROM bouquets WHERE id = ? FOR UPDATE", {bouquetID}).error());
  // Lines are locked in ascending id so that two deletions sharing several lines take their locks
  // in the same order, and the later one waits instead of locking crosswise.
  return q
      .Rows(
          "SELECT id FROM access_tokens WHERE id IN "
          "(SELECT access_token_id FROM access_token_bouquet WHERE bouquet_id = ?) "
          "ORDER BY id FOR UPDATE",
          {bouquetID})
      .error();
}

Error LockLineForBouquetWrite(const Q& q, int64_t tokenID, const std::vector<int64_t>& bouquetIDs) {
  if (!q.DB->IsPostgres()) return Error();
  if (!bouquetIDs.empty()) {
    // The ids are copied, sorted and de-duplicated so the locks go in ascending id with one
    // placeholder each, e.g. {7, 3, 7} becomes {3, 7} and "IN (?, ?)".
    std::vector<int64_t> ids = bouquetIDs;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    dbx::Args args(ids.begin(), ids.end());
    VEK_RETURN_IF_ERROR(q.Rows("SELECT id FROM bouquets WHERE id IN (" +
                                        placeholders(ids.size()) + ") ORDER BY id FOR KEY SHARE",
                                    args)
                            .error());
  }
  // This check comes after the bouquet locks, so a line that is not stored yet still locks the
  // bouquets it will link.
  if (tokenID == 0) return Error();
  return q.Rows("SELECT id FROM access_tokens WHERE id = ? FOR UPDATE", {tokenID}).error();
}

Result<int64_t> CountLinesOnlyIn(const Q& q, int64_t bouquetID) {
  // bouquetID is bound twice, once per subquery. A link to a soft-deleted bouquet does not count
  // as another bouquet, so a line linked to this bouquet and to a deleted one is still counted.
  return q.Count(
      "SELECT COUNT(*) FROM access_tokens WHERE access_tokens.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM access_token_bouquet "
      "WHERE access_token_bouquet.access_token_id = access_tokens.id "
      "AND access_token_bouquet.bouquet_id = ?) "
      "AND NOT EXISTS (SELECT 1 FROM access_token_bouquet "
      "INNER JOIN bouquets ON bouquets.id = access_token_bouquet.bouquet_id "
      "WHERE access_token_bouquet.access_token_id = access_tokens.id "
      "AND access_token_bouquet.bouquet_id <> ? AND bouquets.deleted_at IS NULL)",
      {bouquetID, bouquetID});
}

}  // namespace vekplane::models
