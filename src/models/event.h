#ifndef VEKPLANE_MODELS_EVENT_H_
#define VEKPLANE_MODELS_EVENT_H_

// Event is one row of `events`: a notable happening (a channel created, a
// stream gone offline, a failed guide import), with its severity, dotted
// type, optional channel and message. Events are written once and never
// changed; they leave the table only by age (DeleteEventsBefore) or with
// all the data. Below the record: its row reader and the table's queries.
//
// Records are plain values owned by their reader; LoadEventChannels writes
// into the records it is given. The queries keep no state and take no lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "enums/enums.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/models.h"
#include "models/page.h"

namespace vekplane::models {

struct Event {
  int64_t ID = 0;
  int64_t Level = 0;  // an EventLevel value as the caller gave it (not limited to 1-4)
  std::string Type;   // "channel.created"
  std::optional<int64_t> ChannelID;  // absent when NULL (also once the channel is gone)
  std::string Message;               // at most 500 characters
  std::optional<Time> CreatedAt;
  // Filled only by LoadEventChannels.
  std::optional<models::Channel> Channel;
  bool ChannelLoaded = false;

  // The stored level when it is 1 to 4, otherwise INFO.
  enums::EventLevel LevelEnum() const;
};

// The filters of the log; an absent or 0 filter is "any".
struct EventFilters {
  std::optional<int64_t> ChannelID;
  std::optional<int64_t> MinLevel;
};

Event eventFromRow(const dbx::Row& row);

// One page of the log, newest first, with the channels loaded; a failing
// channel load fails the whole list.
Result<Page<Event>> ListEvents(const Q& q, const EventFilters& filters, int64_t page,
                               int64_t perPage);
// Marks every event loaded and fills Channel with one query over the
// distinct channel ids (none when the channel row is gone; deleted channels
// are found too). No channel ids: no query.
Error LoadEventChannels(const Q& q, std::span<Event> events);
// Inserts without timestamps, then reads the row back by id (none when it
// is not found).
Result<std::optional<Event>> CreateEvent(const Q& q, Attrs& attrs);
// Events recorded strictly before `t`.
Error DeleteEventsBefore(const Q& q, Time t);
Result<int64_t> CountEvents(const Q& q);
// An event of this type exists (for this channel when one is given, 0
// included).
Result<bool> EventExists(const Q& q, std::string_view type, std::optional<int64_t> channelID);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_EVENT_H_
