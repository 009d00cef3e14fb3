/*
 * Builds EventListData from admin input, where per_page defaults to 30 and is at least 1, and null
 * filters stay unset. Execute then passes the channel and level filters, page and page size to
 * models::ListEvents over the App's query set.
 */
#include "modules/event/list_events.h"

#include "modules/event/module.h"

namespace vekplane::modules::event {

EventListData EventListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  EventListData d;
  d.PerPage = v.IntOr("per_page", 30);
  if (d.PerPage <= 0) d.PerPage = 1;
  if (v.IsSet("channel_id")) d.ChannelID = v.Int("channel_id");
  if (v.IsSet("min_level")) d.MinLevel = v.Int("min_level");
  d.Page = page;
  return d;
}

Result<models::Page<models::Event>> ListEventsQuery::Execute(const EventListData& data) const {
  return models::ListEvents(m_->App->Q, {data.ChannelID, data.MinLevel}, data.Page, data.PerPage);
}

}  // namespace vekplane::modules::event
