/*
 * Recording cuts the message to kMaxMessage characters, then inserts the row with the clock's
 * current time and reads it back. Only after that does it build the webhook data from the stored
 * message and hand it to the integration module's dispatch. The dispatch result is discarded, so
 * the returned event depends only on the insert.
 */
#include "modules/event/record_event.h"

#include "clock/clock.h"
#include "models/attrs.h"
#include "modules/event/module.h"
#include "support/truncate.h"

namespace vekplane::modules::event {

// For example, no channel and the extras {"message":"x","source":"y"} give level, message "x",
// channel null, then source "y".
Object EventData(enums::EventLevel level, std::string_view message,
                 const std::optional<models::Channel>& channel,
                 const std::optional<Object>& extra) {
  Object data;
  data.Set("level", enums::Label(level));
  data.Set("message", message);
  if (channel) {
    data.Set("channel", Obj({"id", channel->ID, "name", channel->Name, "slug", channel->Slug}));
  } else {
    data.Set("channel", nullptr);
  }
  // Object::Set appends a new key and replaces an existing one in place.
  if (extra) {
    for (const base::ObjectMember& m : *extra) data.Set(m.key, m.value);
  }
  return data;
}

Result<models::Event> RecordEventAction::Execute(enums::EventLevel level, std::string_view type,
                                                 std::string_view message,
                                                 const std::optional<models::Channel>& channel,
                                                 const std::optional<Object>& extra) const {
  // Truncate counts characters, so 600 two-byte characters become the first 500.
  const std::string cut = support::Truncate(message, kMaxMessage);
  const Time now = clock::Now();
  models::Attrs a;
  a.Set("level", static_cast<int64_t>(level))
      .Set("type", type)
      .Set("channel_id", channel ? std::optional<int64_t>(channel->ID) : std::nullopt)
      .Set("message", cut)
      .Set("created_at", now);
  VEK_TRY(std::optional<models::Event> e, models::CreateEvent(m_->App->Q, a));
  // The insert succeeded but gave no row back; this is reported as an error, and nothing is
  // dispatched.
  if (!e) return Error("event " + std::string(type) + " was not found after it was written");

  // Delivery problems are stored on the endpoints, never reported here.
  (void)m_->Integration->DispatchWebhooks.Execute(type,
                                                  EventData(level, e->Message, channel, extra));
  return std::move(*e);
}

}  // namespace vekplane::modules::event
