// The read-only overview handlers, on both APIs: the dashboard summary, the
// sampled statistics history, the traffic totals and the event log.

#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/system.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/event/module.h"
#include "modules/stats/module.h"
#include "modules/stream/module.h"

namespace vekplane::http::controllers {

Error Controllers::DashboardShow(web::Ctx& c) const {
  // An unreachable media server is part of the summary, not a failure.
  VEK_TRY(modules::stream::DashboardSummaryData d, K->Stream->GetDashboardSummary.Execute());
  c.JSON(200, Res.Dashboard(d));
  return Error();
}

Error Controllers::StatsHistory(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexStats()));
  VEK_TRY(Object history,
          K->Stats->GetStatsHistory.Execute(modules::stats::StatsHistoryDataFromAdmin(v)));
  c.JSON(200, history);
  return Error();
}

Error Controllers::StatsTraffic(web::Ctx& c) const {
  VEK_TRY(Object totals, K->Stats->GetTrafficTotals.Execute());
  c.JSON(200, totals);
  return Error();
}

Error Controllers::StatsEvents(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexEvent()));
  VEK_TRY(models::Page<models::Event> page,
          K->Events->ListEvents.Execute(modules::event::EventListDataFromAdmin(v, c.Page())));
  return collection(c, page, [this](const models::Event& e) { return Res.Event(e); });
}

}  // namespace vekplane::http::controllers
