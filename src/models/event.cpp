/*
 * Maps `events` rows to Event values and runs the table's queries. ListEvents turns its filters
 * into a where clause, reads one page newest first, then fills each event's channel with
 * LoadEventChannels. That load asks loadRefs once per distinct channel id and copies the result to
 * the other events sharing that id. Writes only insert (without timestamps) or delete by age;
 * EventExists and CountEvents are COUNT(*) queries.
 */
#include "models/event.h"

#include <unordered_map>
#include <utility>

#include "models/eager.h"
#include "models/where.h"

namespace vekplane::models {

enums::EventLevel Event::LevelEnum() const {
  // A stored level of 0 or 7, for example, reads back as kInfo.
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
  // A 0 filter means "any", so channel id 0 cannot be filtered on.
  if (filters.ChannelID && *filters.ChannelID != 0) w.add("channel_id = ?", {*filters.ChannelID});
  if (filters.MinLevel && *filters.MinLevel != 0) w.add("level >= ?", {*filters.MinLevel});
  VEK_TRY(Page<Event> out, q.Paged<Event>("events", w, "", "id DESC", page, perPage, eventFromRow));
  // Channels are loaded after paging, so only the page's events are queried.
  VEK_RETURN_IF_ERROR(LoadEventChannels(q, out.Items));
  return out;
}

Error LoadEventChannels(const Q& q, std::span<Event> events) {
  // loadRefs runs over the first event of each channel id, so the query
  // names every id once; the other events then take that event's channel.
  std::vector<Event*> firsts;
  std::unordered_map<int64_t, Event*> firstOf;
  for (Event& e : events) {
    e.ChannelLoaded = true;
    e.Channel.reset();
    // For channel ids 5, 5, 9, only the first event with 5 and the event with 9 go to loadRefs.
    if (e.ChannelID && firstOf.emplace(*e.ChannelID, &e).second) firsts.push_back(&e);
  }
  VEK_RETURN_IF_ERROR(loadRefs(
      q, firsts, "channels", [](const Event* e) { return e->ChannelID; },
      [](Event* e, const dbx::Row* row) {
        if (row != nullptr) {
          e->Channel = channelFromRow(*row);
        } else {
          e->Channel.reset();
        }
      }));
  for (Event& e : events) {
    // at() finds every id, since each event with an id put that id in the map above.
    if (e.ChannelID) e.Channel = firstOf.at(*e.ChannelID)->Channel;
  }
  return Error();
}

Result<std::optional<Event>> CreateEvent(const Q& q, Attrs& attrs) {
  VEK_TRY(int64_t id, q.Insert("events", attrs, /*timestamps=*/false));
  VEK_TRY(std::optional<dbx::Row> row, q.First("SELECT * FROM events WHERE id = ?", {id}));
  if (!row) return std::optional<Event>();
  return std::optional<Event>(eventFromRow(*row));
}

Error DeleteEventsBefore(const Q& q, Time t) {
  return q.Exec("DELETE FROM events WHERE created_at < ?", {t}).error();
}

Result<int64_t> CountEvents(const Q& q) { return q.Count("SELECT COUNT(*) FROM events"); }

Result<bool> EventExists(const Q& q, std::string_view type, std::optional<int64_t> channelID) {
  // Whether an id is present decides the query, so a given channel id of 0 still filters on
  // channel_id = 0.
  Result<int64_t> n = channelID
                          ? q.Count("SELECT COUNT(*) FROM events WHERE type = ? AND channel_id = ?",
                                    {type, *channelID})
                          : q.Count("SELECT COUNT(*) FROM events WHERE type = ?", {type});
  if (!n.ok()) return n.error();
  return *n > 0;
}

}  // namespace vekplane::models
