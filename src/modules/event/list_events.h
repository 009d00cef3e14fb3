#ifndef VEKPLANE_MODULES_EVENT_LIST_EVENTS_H_
#define VEKPLANE_MODULES_EVENT_LIST_EVENTS_H_

// ListEventsQuery is one page of the event log for the admin API (newest
// first, channels loaded), with its input record and the builder that makes
// it from the validated input. Holds only a pointer to its Module; any
// thread.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "httpx/validated.h"
#include "models/event.h"
#include "models/page.h"

namespace vekplane::modules::event {

class Module;

struct EventListData {
  std::optional<int64_t> ChannelID;  // absent or 0: every channel
  std::optional<int64_t> MinLevel;   // absent or 0: every level
  int64_t PerPage = 30;
  int64_t Page = 1;
};

// "per_page" (30 when absent or null, at least 1), "channel_id" and
// "min_level" when present and not null, and the caller's page.
EventListData EventListDataFromAdmin(const httpx::Validated& v, int64_t page);

class ListEventsQuery {
 public:
  explicit ListEventsQuery(Module* m) : m_(m) {}
  Result<models::Page<models::Event>> Execute(const EventListData& data) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::event

#endif  // VEKPLANE_MODULES_EVENT_LIST_EVENTS_H_
