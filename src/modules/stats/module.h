#ifndef VEKPLANE_MODULES_STATS_MODULE_H_
#define VEKPLANE_MODULES_STATS_MODULE_H_

// Module is the statistics domain: the sampling tick (RecordStatsSample),
// which stores what the system serves and notices channels going live or
// offline, the pruning of old samples and events (PruneStats), and the two
// readers of the stored samples, the history charts (GetStatsHistory) and
// the traffic totals (GetTrafficTotals, also the stream module's
// TrafficTotalsProvider). Built once by the kernel with New.
//
//   std::unique_ptr<stats::Module> m =
//       stats::New(app, stream, server, tracker, events, settings, telegram);
//   stream->TrafficTotals = &m->GetTrafficTotals;
//   VEK_TRY(std::optional<models::StatsSample> global, m->RecordStatsSample.Execute());
//
// Not copyable or movable (the use cases point at it). The collaborators
// are not owned. No lock and no state of its own: the only state between
// ticks is kept in the cache; every use case runs in its caller's task.

#include <memory>

#include "app/app.h"
#include "modules/stats/get_stats_history.h"
#include "modules/stats/get_traffic_totals.h"
#include "modules/stats/prune_stats.h"
#include "modules/stats/record_stats_sample.h"

namespace vekplane::services {
class TelegramService;
}
namespace vekplane::modules::setting {
class Settings;
}
namespace vekplane::modules::event {
class Module;
}
namespace vekplane::modules::server {
class Module;
}
namespace vekplane::modules::stream {
class Module;
}
namespace vekplane::modules::streamauth::support {
class ViewerSessionTracker;
}

namespace vekplane::modules::stats {

class Module {
 public:
  Module(app::App* app, stream::Module* stream, server::Module* server,
         streamauth::support::ViewerSessionTracker* tracker, event::Module* events,
         setting::Settings* settings, services::TelegramService* telegram);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  stream::Module* Stream;
  server::Module* Server;
  streamauth::support::ViewerSessionTracker* Tracker;
  event::Module* Events;
  setting::Settings* Settings;
  services::TelegramService* Telegram;

  PruneStatsAction PruneStats;
  RecordStatsSampleAction RecordStatsSample;
  GetStatsHistoryQuery GetStatsHistory;
  GetTrafficTotalsQuery GetTrafficTotals;
};

std::unique_ptr<Module> New(app::App* app, stream::Module* stream, server::Module* server,
                            streamauth::support::ViewerSessionTracker* tracker, event::Module* events,
                            setting::Settings* settings, services::TelegramService* telegram);

}  // namespace vekplane::modules::stats

#endif  // VEKPLANE_MODULES_STATS_MODULE_H_
