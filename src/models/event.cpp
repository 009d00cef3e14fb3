#include "models/event.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "models/where.h"

namespace vekplane::models {

enums::EventLevel Event::LevelEnum() const {
  if (Level >= 1 && Level <= 4) return static_cast<enums::EventLevel>(Level);
  return enums::EventLevel::kInfo;
}

Event eventFromRow(const dbx::Row& r) {
  Event e;
  e.ID = r.Int64("id");
  e.Level = r.Int64("level");
  e.Type = r.String("type");
  e.ChannelID = r.NullInt64("channel_id");
  e.Message = r.String("message");
  e.CreatedAt = r.Time("created_at");
  return e;
}

Result<Page<Event>> ListEvents(const Q& q, const EventFilters& filters, int64_t page,
                               int64_t perPage) {
  where w;
  if (filters.ChannelID && *filters.ChannelID != 0) w.add("channel_id = ?", {*filters.ChannelID});
  if (filters.MinLevel && *filters.MinLevel != 0) w.add("level >= ?", {*filters.MinLevel});
  VEK_TRY(Page<Event> out, q.paged<Event>("events", w, "", "id DESC", page, perPage, eventFromRow));
  VEK_RETURN_IF_ERROR(LoadEventChannels(q, out.Items));
  return out;
}

Error LoadEventChannels(const Q& q, std::span<Event> events) {
  dbx::Args ids;
  std::unordered_set<int64_t> seen;
  for (Event& e : events) {
    e.ChannelLoaded = true;
    e.Channel.reset();
    if (e.ChannelID && seen.insert(*e.ChannelID).second) ids.emplace_back(*e.ChannelID);
  }
  if (ids.empty()) return Error();
  VEK_TRY(std::vector<dbx::Row> rows,
          q.rowsAlias("SELECT * FROM channels WHERE id IN (" + placeholders(ids.size()) + ")", ids));
  std::unordered_map<int64_t, Channel> byID;
  for (const dbx::Row& r : rows) {
    Channel c = channelFromRow(r);
    byID.emplace(c.ID, std::move(c));
  }
  for (Event& e : events) {
    if (!e.ChannelID) continue;
    auto it = byID.find(*e.ChannelID);
    if (it != byID.end()) e.Channel = it->second;
  }
  return Error();
}

Result<std::optional<Event>> CreateEvent(const Q& q, Attrs& attrs) {
  VEK_TRY(int64_t id, q.insert("events", attrs, /*timestamps=*/false));
  VEK_TRY(std::optional<dbx::Row> row, q.first("SELECT * FROM events WHERE id = ?", {id}));
  if (!row) return std::optional<Event>();
  return std::optional<Event>(eventFromRow(*row));
}

Error DeleteEventsBefore(const Q& q, Time t) {
  return q.exec("DELETE FROM events WHERE created_at < ?", {t}).error();
}

Result<int64_t> CountEvents(const Q& q) { return q.count("SELECT COUNT(*) FROM events"); }

Result<bool> EventExists(const Q& q, std::string_view type, std::optional<int64_t> channelID) {
  Result<int64_t> n =
      channelID ? q.count("SELECT COUNT(*) FROM events WHERE type = ? AND channel_id = ?",
                          {type, *channelID})
                : q.count("SELECT COUNT(*) FROM events WHERE type = ?", {type});
  if (!n.ok()) return n.error();
  return *n > 0;
}

}  // namespace vekplane::models
