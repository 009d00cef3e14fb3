#include "models/epg.h"

#include <algorithm>

#include "models/where.h"

namespace vekplane::models {
namespace {

template <class T, class Read>
Result<std::vector<T>> readAll(const Q& q, std::string_view sql, const dbx::Args& args,
                               Read read) {
  // Row by row: a guide export reads hundreds of thousands of them.
  std::vector<T> out;
  VEK_RETURN_IF_ERROR(q.DB->Each(*q.Ex, sql, args, [&](const dbx::Row& r) -> Error {
    out.push_back(read(r));
    return Error();
  }));
  return out;
}

template <class T, class Read>
Result<std::optional<T>> readOne(const Q& q, std::string_view sql, const dbx::Args& args,
                                 Read read) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, args));
  if (!row) return std::optional<T>();
  return std::optional<T>(read(*row));
}

}  // namespace

EpgSource epgSourceFromRow(const dbx::Row& r) {
  EpgSource s;
  s.ID = r.Int64("id");
  s.Name = r.String("name");
  s.URL = r.String("url");
  s.IsEnabled = r.Bool("is_enabled");
  s.LastImportedAt = r.Time("last_imported_at");
  s.LastError = r.NullString("last_error");
  s.ProgrammesCount = r.Int64("programmes_count");
  s.ChannelsMatched = r.Int64("channels_matched");
  s.CreatedAt = r.Time("created_at");
  s.UpdatedAt = r.Time("updated_at");
  return s;
}

Result<std::vector<EpgSource>> ListEpgSources(const Q& q) {
  return readAll<EpgSource>(q, "SELECT * FROM epg_sources ORDER BY id ASC", {}, epgSourceFromRow);
}

Result<std::vector<EpgSource>> EnabledEpgSourcesDue(const Q& q, std::optional<Time> before) {
  if (before) {
    return readAll<EpgSource>(q,
                              "SELECT * FROM epg_sources WHERE is_enabled = ? AND "
                              "(last_imported_at IS NULL OR last_imported_at < ?) ORDER BY id ASC",
                              {true, *before}, epgSourceFromRow);
  }
  return readAll<EpgSource>(q, "SELECT * FROM epg_sources WHERE is_enabled = ? ORDER BY id ASC",
                            {true}, epgSourceFromRow);
}

Result<std::optional<EpgSource>> FindEpgSource(const Q& q, int64_t id) {
  return readOne<EpgSource>(q, "SELECT * FROM epg_sources WHERE id = ?", {id}, epgSourceFromRow);
}

Result<std::optional<EpgSource>> CreateEpgSource(const Q& q, Attrs& attrs) {
  VEK_TRY(int64_t id, q.Insert("epg_sources", attrs));
  return FindEpgSource(q, id);
}

Error UpdateEpgSource(const Q& q, int64_t id, Attrs& attrs) {
  return q.Update("epg_sources", id, attrs);
}

Error DeleteEpgSource(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM epg_sources WHERE id = ?", {id}).error();
}

EpgProgramme epgProgrammeFromRow(const dbx::Row& r) {
  EpgProgramme p;
  p.ID = r.Int64("id");
  p.ChannelID = r.Int64("channel_id");
  p.Title = r.String("title");
  p.Description = r.NullString("description");
  p.Category = r.NullString("category");
  p.StartsAt = r.Time("starts_at").value_or(Time());
  p.EndsAt = r.Time("ends_at").value_or(Time());
  return p;
}

Result<std::vector<EpgProgramme>> ProgrammesBetween(const Q& q, int64_t channelID, Time from,
                                                    Time to) {
  return readAll<EpgProgramme>(q,
                               "SELECT * FROM epg_programmes WHERE channel_id = ? AND ends_at > ? "
                               "AND starts_at < ? ORDER BY starts_at ASC",
                               {channelID, from, to}, epgProgrammeFromRow);
}

Result<std::optional<EpgProgramme>> ProgrammeAiringAt(const Q& q, int64_t channelID, Time at) {
  return readOne<EpgProgramme>(q,
                               "SELECT * FROM epg_programmes WHERE channel_id = ? AND starts_at <= "
                               "? AND ends_at > ? ORDER BY starts_at ASC LIMIT 1",
                               {channelID, at, at}, epgProgrammeFromRow);
}

Result<std::optional<EpgProgramme>> ProgrammeAfter(const Q& q, int64_t channelID, Time after) {
  return readOne<EpgProgramme>(q,
                               "SELECT * FROM epg_programmes WHERE channel_id = ? AND starts_at > "
                               "? ORDER BY starts_at ASC LIMIT 1",
                               {channelID, after}, epgProgrammeFromRow);
}

Result<std::vector<EpgProgramme>> ProgrammesForChannelsEndingAfter(
    const Q& q, const std::vector<int64_t>& channelIDs, Time after) {
  if (channelIDs.empty()) return std::vector<EpgProgramme>();
  dbx::Args args(channelIDs.begin(), channelIDs.end());
  args.emplace_back(after);
  return readAll<EpgProgramme>(q,
                               "SELECT * FROM epg_programmes WHERE channel_id IN (" +
                                   placeholders(channelIDs.size()) +
                                   ") AND ends_at > ? ORDER BY channel_id ASC, starts_at ASC",
                               args, epgProgrammeFromRow);
}

Error DeleteProgrammesOfChannels(const Q& q, const std::vector<int64_t>& channelIDs) {
  if (channelIDs.empty()) return Error();
  dbx::Args args(channelIDs.begin(), channelIDs.end());
  return q
      .Exec("DELETE FROM epg_programmes WHERE channel_id IN (" + placeholders(channelIDs.size()) +
                ")",
            args)
      .error();
}

namespace {

constexpr size_t kProgrammeColumns = 6;
// Rows per INSERT: 3,000 arguments, well inside both dialects' limits.
constexpr size_t kProgrammesPerInsert = 500;

// "INSERT INTO epg_programmes (...) VALUES (?, ?, ?, ?, ?, ?), ..." for `rows` rows.
std::string programmeInsertSQL(size_t rows) {
  static constexpr std::string_view kHead =
      "INSERT INTO epg_programmes (channel_id, starts_at, ends_at, title, description, category) "
      "VALUES ";
  static constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?)";
  std::string sql;
  sql.reserve(kHead.size() + rows * (kRow.size() + 2));
  sql += kHead;
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += kRow;
  }
  return sql;
}

void appendProgramme(dbx::Args& args, const EpgProgramme& p) {
  args.emplace_back(p.ChannelID);
  args.emplace_back(p.StartsAt);
  args.emplace_back(p.EndsAt);
  args.emplace_back(p.Title);
  args.emplace_back(p.Description);
  args.emplace_back(p.Category);
}

// One row at a time through the one prepared statement.
Error insertEach(const Q& q, std::span<const EpgProgramme> programmes) {
  const std::string one = programmeInsertSQL(1);
  dbx::Args args;
  args.reserve(kProgrammeColumns);
  for (const EpgProgramme& p : programmes) {
    args.clear();
    appendProgramme(args, p);
    VEK_RETURN_IF_ERROR(q.Exec(one, args).error());
  }
  return Error();
}

// PostgreSQL: a round trip per statement is the cost, so up to 500 rows go
// in each.
Error insertBatches(const Q& q, std::span<const EpgProgramme> programmes) {
  std::string full;  // the statement of a whole batch, built once
  dbx::Args args;
  for (size_t at = 0; at < programmes.size(); at += kProgrammesPerInsert) {
    const std::span<const EpgProgramme> batch =
        programmes.subspan(at, std::min(kProgrammesPerInsert, programmes.size() - at));
    if (batch.size() == 1) return insertEach(q, batch);
    args.clear();
    args.reserve(batch.size() * kProgrammeColumns);
    for (const EpgProgramme& p : batch) appendProgramme(args, p);
    std::string partial;
    const std::string* sql = &full;
    if (batch.size() == kProgrammesPerInsert) {
      if (full.empty()) full = programmeInsertSQL(kProgrammesPerInsert);
    } else {
      partial = programmeInsertSQL(batch.size());
      sql = &partial;
    }
    Result<dbx::ExecResult> r = q.Exec(*sql, args);
    if (r.ok()) continue;
    // The batch failed as a whole. Where work can go on after a failed
    // statement (no transaction, or a statement refused before it reached
    // the server) its rows go in one at a time, so that the rows before the
    // failing one stay and its own error is the one reported, as with one
    // insert per row. A server error ends the transaction; its text is that
    // of the first failing row, as the server inserts the rows in order.
    const bool txEnded = q.Ex != &q.DB->Pool() && r.error().As<dbx::DriverError>() != nullptr;
    if (txEnded) return r.error();
    VEK_RETURN_IF_ERROR(insertEach(q, batch));
    return r.error();
  }
  return Error();
}

// SQLite takes a row per statement. A statement of several rows must be
// undoable on its own, so SQLite first copies each page it changes into a
// statement journal, and the rows of a guide come channel by channel, each
// channel's in time order: every row of a batch lands on another page of
// the ends_at index, a page copied per row (over 1 GB written for 336,000
// rows). For the same reason that index takes the rows all along its
// length, rewriting it page by page over and over unless it stays in the
// page cache, while the table and the (channel_id, starts_at) index grow at
// their ends. Both indexes take about 33 bytes a row: the cache is raised
// to 96 bytes a row, which also holds them when the channels come in
// another order, up to 64 MiB.
constexpr size_t kBulkRows = 500;
constexpr int64_t kPageCacheBytesPerRow = 96;
constexpr int64_t kMaxPageCacheKiB = 64 * 1024;

}  // namespace

Error InsertProgrammes(const Q& q, std::span<const EpgProgramme> programmes) {
  if (q.DB->IsPostgres()) return insertBatches(q, programmes);
  if (programmes.size() <= kBulkRows) return insertEach(q, programmes);
  const int64_t kib = std::min(kMaxPageCacheKiB,
                               static_cast<int64_t>(programmes.size()) * kPageCacheBytesPerRow / 1024);
  return q.DB->WithPageCache(*q.Ex, kib, [&] { return insertEach(q, programmes); });
}

Error DeleteProgrammesEndedBefore(const Q& q, Time before) {
  return q.Exec("DELETE FROM epg_programmes WHERE ends_at < ?", {before}).error();
}

Result<int64_t> CountProgrammesForChannel(const Q& q, int64_t channelID) {
  return q.Count("SELECT COUNT(*) FROM epg_programmes WHERE channel_id = ?", {channelID});
}

Result<bool> ProgrammeTitleExists(const Q& q, std::string_view title) {
  VEK_TRY(int64_t n, q.Count("SELECT COUNT(*) FROM epg_programmes WHERE title = ?", {title}));
  return n > 0;
}

}  // namespace vekplane::models
