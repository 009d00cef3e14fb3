#include "models/epg.h"

#include "models/where.h"

namespace vekplane::models {
namespace {

template <class T, class Read>
Result<std::vector<T>> readAll(const Q& q, std::string_view sql, const dbx::Args& args,
                               Read read) {
  VEK_TRY(std::vector<dbx::Row> rows, q.Rows(sql, args));
  std::vector<T> out;
  out.reserve(rows.size());
  for (const dbx::Row& r : rows) out.push_back(read(r));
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

Error InsertProgrammes(const Q& q, std::span<const EpgProgramme> programmes) {
  for (const EpgProgramme& p : programmes) {
    Attrs a;
    a.Set("channel_id", p.ChannelID)
        .Set("starts_at", p.StartsAt)
        .Set("ends_at", p.EndsAt)
        .Set("title", p.Title)
        .Set("description", p.Description)
        .Set("category", p.Category);
    VEK_RETURN_IF_ERROR(q.Insert("epg_programmes", a, /*timestamps=*/false).error());
  }
  return Error();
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
