/*
 * Reads and writes rows of server_updates. Every read maps rows through serverUpdateFromRow. The
 * two single-row finds share findUpdate, the list pages through Q::Paged, and LoadDecidedBy
 * attaches users afterwards through loadRefs. Status stays the stored integer, and StatusEnum
 * interprets it for callers. WithdrawPendingNotIn and PendingServerUpdates act only on pending
 * rows.
 */
#include "models/server_update.h"

#include "clock/clock.h"
#include "models/eager.h"
#include "models/where.h"

namespace vekplane::models {
namespace {

// Returns an empty optional when First finds no row. A query error is passed up by VEK_TRY.
Result<std::optional<ServerUpdate>> findUpdate(const Q& q, std::string_view sql,
                                               const dbx::Args& args) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, args));
  if (!row) return std::optional<ServerUpdate>();
  return std::optional<ServerUpdate>(serverUpdateFromRow(*row));
}

}  // namespace

enums::UpdateStatus ServerUpdate::StatusEnum() const {
  // Out-of-range values such as 0, 6 or -1 read as pending instead of being cast to an undeclared
  // enumerator.
  if (Status < 1 || Status > 5) return enums::UpdateStatus::kPending;
  return static_cast<enums::UpdateStatus>(Status);
}

ServerUpdate serverUpdateFromRow(const dbx::Row& r) {
  ServerUpdate u;
  u.ID = r.Int64("id");
  u.RemoteID = r.String("remote_id");
  u.Version = r.String("version");
  u.Notes = r.NullString("notes");
  u.DownloadURL = r.NullString("download_url");
  u.Checksum = r.NullString("checksum");
  u.PublishedAt = r.Time("published_at");
  u.Status = r.Int64("status");
  u.DecidedBy = r.NullInt64("decided_by");
  u.DecidedAt = r.Time("decided_at");
  u.AppliedAt = r.Time("applied_at");
  u.Log = r.NullString("log");
  u.CreatedAt = r.Time("created_at");
  u.UpdatedAt = r.Time("updated_at");
  return u;
}

Result<Page<ServerUpdate>> ListServerUpdates(const Q& q, const ServerUpdateFilters& filters,
                                             int64_t page, int64_t perPage) {
  where w;
  w.addSearch({"version", "notes"}, filters.Search);
  // A status of 0 counts as absent, so no condition is added.
  if (filters.Status && *filters.Status != 0) w.add("status = ?", {*filters.Status});
  // Ordered by id DESC, so the last inserted row comes first whatever its published_at.
  return q.Paged<ServerUpdate>("server_updates", w, "", "id DESC", page, perPage,
                               serverUpdateFromRow);
}

Error LoadDecidedBy(const Q& q, std::span<ServerUpdate> updates) {
  // The setter sets the flag on every update it is called for. With a null row it clears any user
  // from an earlier load, which covers both a missing decider and a decider whose row was not
  // found.
  return loadRefs(
      q, updates, "users", [](const ServerUpdate& u) { return u.DecidedBy; },
      [](ServerUpdate& u, const dbx::Row* row) {
        u.DecidedByLoaded = true;
        if (row != nullptr) {
          u.DecidedByUser = userFromRow(*row);
        } else {
          u.DecidedByUser.reset();
        }
      });
}

Result<std::optional<ServerUpdate>> FindServerUpdate(const Q& q, int64_t id) {
  return findUpdate(q, "SELECT * FROM server_updates WHERE id = ?", {id});
}

Result<std::optional<ServerUpdate>> FindServerUpdateByRemoteID(const Q& q,
                                                               std::string_view remoteID) {
  return findUpdate(q, "SELECT * FROM server_updates WHERE remote_id = ?", {remoteID});
}

Result<std::optional<ServerUpdate>> CreateServerUpdate(const Q& q, Attrs& attrs) {
  VEK_TRY(int64_t id, q.Insert("server_updates", attrs));
  return FindServerUpdate(q, id);
}

Error UpdateServerUpdate(const Q& q, int64_t id, Attrs& attrs) {
  return q.Update("server_updates", id, attrs);
}

Error WithdrawPendingNotIn(const Q& q, const std::vector<std::string>& remoteIDs) {
  // The clock is read twice, so on a real clock decided_at and updated_at can differ slightly.
  // Under a fake clock they are equal.
  const Time decidedAt = clock::Now();
  const Time updatedAt = clock::Now();
  std::string sql =
      "UPDATE server_updates SET status = ?, decided_at = ?, log = ?, updated_at = ? "
      "WHERE status = ?";
  // With an empty list no NOT IN clause is added, so every pending update is rejected.
  if (!remoteIDs.empty()) sql += " AND remote_id NOT IN (" + placeholders(remoteIDs.size()) + ")";
  // The arguments follow the placeholders: the four SET values, then the pending status of the
  // WHERE, then the remote ids in list order.
  dbx::Args args{static_cast<int64_t>(enums::UpdateStatus::kRejected), decidedAt, kWithdrawnLog,
                 updatedAt, static_cast<int64_t>(enums::UpdateStatus::kPending)};
  args.insert(args.end(), remoteIDs.begin(), remoteIDs.end());
  return q.Exec(sql, args).error();
}

Result<std::vector<ServerUpdate>> PendingServerUpdates(const Q& q) {
  VEK_TRY(std::vector<dbx::Row> rows,
          q.Rows("SELECT * FROM server_updates WHERE status = ? "
                      "ORDER BY published_at DESC NULLS LAST",
                      {static_cast<int64_t>(enums::UpdateStatus::kPending)}));
  std::vector<ServerUpdate> out;
  out.reserve(rows.size());
  for (const dbx::Row& r : rows) out.push_back(serverUpdateFromRow(r));
  return out;
}

}  // namespace vekplane::models
