#ifndef VEKPLANE_MODELS_SERVER_UPDATE_H_
#define VEKPLANE_MODELS_SERVER_UPDATE_H_

// ServerUpdate is one row of `server_updates`: a new version of the program
// announced by the management server, tracked from its announcement
// (pending) through the operator's decision (accepted or rejected, or
// rejected by withdrawal) to its outcome (applied or failed). Below it: its
// row reader, its list filters and every query of the table.
//
//   VEK_TRY(models::Page<models::ServerUpdate> page,
//           models::ListServerUpdates(q, filters, 1, 15));
//   VEK_RETURN_IF_ERROR(models::LoadDecidedBy(q, page.Items));
//
// Records are plain values; LoadDecidedBy writes into the records it is
// given. The queries keep no state and take no lock, and run through the Q
// they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "enums/enums.h"
#include "models/attrs.h"
#include "models/models.h"
#include "models/page.h"
#include "models/user.h"

namespace vekplane::models {

// The log text of a pending update that the management server no longer
// announces.
inline constexpr std::string_view kWithdrawnLog = "Withdrawn by the management server";

struct ServerUpdate {
  int64_t ID = 0;
  std::string RemoteID;  // the announcement's id at the management server, unique
  std::string Version;
  std::optional<std::string> Notes;
  std::optional<std::string> DownloadURL;
  std::optional<std::string> Checksum;
  std::optional<Time> PublishedAt;
  int64_t Status = 0;  // an enums::UpdateStatus value as stored
  std::optional<int64_t> DecidedBy;  // NULL again when that user is deleted
  std::optional<Time> DecidedAt;
  std::optional<Time> AppliedAt;
  std::optional<std::string> Log;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Filled only by LoadDecidedBy; DecidedByLoaded tells "not loaded" from
  // "nobody decided" or "that user is gone".
  std::optional<User> DecidedByUser;
  bool DecidedByLoaded = false;

  // The stored status when it is 1 to 5, otherwise pending.
  enums::UpdateStatus StatusEnum() const;
  // The log, or "" when absent.
  std::string LogString() const { return Log.value_or(""); }
};

struct ServerUpdateFilters {
  std::string Search;  // over version and notes; "" means none
  std::optional<int64_t> Status;  // absent or 0 means any
};

ServerUpdate serverUpdateFromRow(const dbx::Row& row);

// One page, newest announcement first. The deciding users are not loaded.
Result<Page<ServerUpdate>> ListServerUpdates(const Q& q, const ServerUpdateFilters& filters,
                                             int64_t page, int64_t perPage);
// Marks every update loaded and gives each its deciding user (none when
// nobody decided or the user is gone), with one query; none when no update
// has a decider.
Error LoadDecidedBy(const Q& q, std::span<ServerUpdate> updates);
// None when missing.
Result<std::optional<ServerUpdate>> FindServerUpdate(const Q& q, int64_t id);
Result<std::optional<ServerUpdate>> FindServerUpdateByRemoteID(const Q& q,
                                                               std::string_view remoteID);
// Inserts with timestamps (attrs is extended in place), then
// FindServerUpdate. A duplicate remote id is the insert's error.
Result<std::optional<ServerUpdate>> CreateServerUpdate(const Q& q, Attrs& attrs);
// No columns: nothing runs. Otherwise stamps `updated_at`.
Error UpdateServerUpdate(const Q& q, int64_t id, Attrs& attrs);
// Rejects, with kWithdrawnLog and decided_at now, every pending update whose
// remote id is not in the list (every pending one when the list is empty).
// Decided updates and decided_by are never touched. One statement.
Error WithdrawPendingNotIn(const Q& q, const std::vector<std::string>& remoteIDs);
// Every pending update, latest publication first, undated ones last.
Result<std::vector<ServerUpdate>> PendingServerUpdates(const Q& q);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_SERVER_UPDATE_H_
