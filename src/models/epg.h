#ifndef VEKPLANE_MODELS_EPG_H_
#define VEKPLANE_MODELS_EPG_H_

// The programme guide as stored: EpgSource is one row of `epg_sources` (an
// XMLTV address to import, with the outcome of its last import), and
// EpgProgramme one row of `epg_programmes` (one programme of one channel).
// Below them: their row readers and every query of the two tables.
//
//   Error err = q.Transaction([&](models::Q tx) -> Error {
//     VEK_RETURN_IF_ERROR(models::DeleteProgrammesOfChannels(tx, matched));
//     return models::InsertProgrammes(tx, programmes);
//   });  // a failed import leaves the previous programmes in place
//
// Times are compared in the storage form (UTC, whole seconds). Records are
// plain values; the queries keep no state and take no lock, and run through
// the Q they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "models/attrs.h"
#include "models/models.h"

namespace vekplane::models {

struct EpgSource {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  bool IsEnabled = false;  // only enabled sources are imported
  std::optional<Time> LastImportedAt;  // absent before the first import
  std::optional<std::string> LastError;
  int64_t ProgrammesCount = 0;
  int64_t ChannelsMatched = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
};

struct EpgProgramme {
  int64_t ID = 0;  // ignored on insert
  int64_t ChannelID = 0;
  Time StartsAt;  // UTC; the zero time when the column cannot be read
  Time EndsAt;
  std::string Title;
  std::optional<std::string> Description;
  std::optional<std::string> Category;
};

EpgSource epgSourceFromRow(const dbx::Row& row);
// Every source, oldest first (not paged).
Result<std::vector<EpgSource>> ListEpgSources(const Q& q);
// The enabled sources to import, by id. With a time: those never imported
// or last imported before it. Without: every enabled source.
Result<std::vector<EpgSource>> EnabledEpgSourcesDue(const Q& q, std::optional<Time> before);
// None when missing.
Result<std::optional<EpgSource>> FindEpgSource(const Q& q, int64_t id);
// Inserts with timestamps (attrs is extended in place), then FindEpgSource.
Result<std::optional<EpgSource>> CreateEpgSource(const Q& q, Attrs& attrs);
// No columns: nothing runs. Otherwise stamps `updated_at`.
Error UpdateEpgSource(const Q& q, int64_t id, Attrs& attrs);
// The programmes it imported stay: they belong to channels.
Error DeleteEpgSource(const Q& q, int64_t id);

EpgProgramme epgProgrammeFromRow(const dbx::Row& row);
// The programmes overlapping [from, to), by start: one that ends exactly at
// `from` or starts exactly at `to` is not included.
Result<std::vector<EpgProgramme>> ProgrammesBetween(const Q& q, int64_t channelID, Time from,
                                                    Time to);
// The programme with start <= at < end; of overlapping ones the earliest
// start wins. None when nothing airs.
Result<std::optional<EpgProgramme>> ProgrammeAiringAt(const Q& q, int64_t channelID, Time at);
// The first programme starting strictly after `after`; none when there is none.
Result<std::optional<EpgProgramme>> ProgrammeAfter(const Q& q, int64_t channelID, Time after);
// The programmes of the channels that end after `after`, by channel then
// start. No ids: an empty list and no statement.
Result<std::vector<EpgProgramme>> ProgrammesForChannelsEndingAfter(
    const Q& q, const std::vector<int64_t>& channelIDs, Time after);
// No ids: nothing runs.
Error DeleteProgrammesOfChannels(const Q& q, const std::vector<int64_t>& channelIDs);
// The programmes in order, without row timestamps: on PostgreSQL in
// multi-row inserts of up to 500 rows, on SQLite a row per insert (over 500
// rows with the connection's page cache raised for the length of it, see
// DB::WithPageCache). Stops at the first failing row with that row's error
// (earlier rows stay unless the caller's transaction rolls back; a
// PostgreSQL server error ends the transaction).
Error InsertProgrammes(const Q& q, std::span<const EpgProgramme> programmes);
// Removes the programmes that ended before `before`.
Error DeleteProgrammesEndedBefore(const Q& q, Time before);
Result<int64_t> CountProgrammesForChannel(const Q& q, int64_t channelID);
Result<bool> ProgrammeTitleExists(const Q& q, std::string_view title);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_EPG_H_
