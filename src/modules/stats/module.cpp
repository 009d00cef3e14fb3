/*
 * Wires the stats module. It stores the collaborator pointers and builds each use case with a
 * pointer back to this module, so the module must stay at one address for as long as the use cases
 * are used.
 */
#include "modules/stats/module.h"

namespace vekplane::modules::stats {

// Members are initialised in declaration order, collaborators first and use cases last; the use
// cases only keep the pointer.
Module::Module(app::App* app, stream::Module* stream, server::Module* server,
               streamauth::support::ViewerSessionTracker* tracker, event::Module* events,
               setting::Settings* settings, services::TelegramService* telegram)
    : App(app),
      Stream(stream),
      Server(server),
      Tracker(tracker),
      Events(events),
      Settings(settings),
      Telegram(telegram),
      PruneStats(this),
      RecordStatsSample(this),
      GetStatsHistory(this),
      GetTrafficTotals(this) {}

std::unique_ptr<Module> New(app::App* app, stream::Module* stream, server::Module* server,
                            streamauth::support::ViewerSessionTracker* tracker, event::Module* events,
                            setting::Settings* settings, services::TelegramService* telegram) {
  return std::make_unique<Module>(app, stream, server, tracker, events, settings, telegram);
}

}  // namespace vekplane::modules::stats
