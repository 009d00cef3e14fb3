#ifndef VEKPLANE_MODULES_EVENT_RECORD_EVENT_H_
#define VEKPLANE_MODULES_EVENT_RECORD_EVENT_H_

// RecordEventAction writes one event to the log and hands it at once to the
// webhook dispatch. The row is written through the application's pool-bound
// query set, outside any transaction of the caller, and is durable before
// anything is sent; the deliveries then run in the caller's task, and their
// outcome never reaches the caller.
//
// The event data the webhooks carry under "data", keys in this order:
//   {"level": "INFO"|"OK"|"WARN"|"ERROR", "message": ..., "channel": {"id", "name", "slug"} or
//   null,
//    ...the caller's extra keys}
// An extra key named like one of the first three keeps that key's place and
// replaces its value.
//
// Call it only after the caller's own transaction has ended: under SQLite
// that transaction holds the only connection, and the insert fails with
// dbx::ErrReentrant() instead of waiting for ever. Holds only a pointer to
// its Module; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"
#include "enums/enums.h"
#include "models/channel.h"
#include "models/event.h"

namespace vekplane::modules::event {

class Module;

// The longest message stored, in characters.
inline constexpr int64_t kMaxMessage = 500;

class RecordEventAction {
 public:
  explicit RecordEventAction(Module* m) : m_(m) {}

  // The event read back (its channel not loaded). An error of the insert or
  // of the read-back comes back at once, and nothing is dispatched.
  Result<models::Event> Execute(enums::EventLevel level, std::string_view type,
                                std::string_view message,
                                const std::optional<models::Channel>& channel = std::nullopt,
                                const std::optional<Object>& extra = std::nullopt) const;

 private:
  Module* m_;
};

// The event's data object (above) for a message as stored.
Object EventData(enums::EventLevel level, std::string_view message,
                 const std::optional<models::Channel>& channel, const std::optional<Object>& extra);

}  // namespace vekplane::modules::event

#endif  // VEKPLANE_MODULES_EVENT_RECORD_EVENT_H_
