/*
 * Builds the epg Module by storing the app and event pointers and passing this Module's address to
 * each use-case member, so they reach both through it.
 */
#include "modules/epg/module.h"

namespace vekplane::modules::epg {

Module::Module(app::App* app, event::Module* events)
    : App(app),
      Events(events),
      CreateEpgSource(this),
      DeleteEpgSource(this),
      ImportAllEpgSources(this),
      ImportEpgSource(this),
      PruneEpg(this),
      UpdateEpgSource(this),
      BuildXmltv(this),
      FindEpgSourceByID(this),
      GetChannelGuide(this),
      ListEpgSources(this) {}

std::unique_ptr<Module> New(app::App* app, event::Module* events) {
  // The heap allocation keeps that address stable, since Module can be neither copied nor moved.
  return std::make_unique<Module>(app, events);
}

}  // namespace vekplane::modules::epg
