#ifndef VEKPLANE_MODULES_EPG_MODULE_H_
#define VEKPLANE_MODULES_EPG_MODULE_H_

// Module is the programme guide's domain: the guide sources, the XMLTV
// import from them, the XMLTV export to players and the channel guide of
// the admin API, one object per use case. The kernel builds it once with
// New and keeps it as Epg; the use cases point back here.
//
//   std::unique_ptr<epg::Module> m = epg::New(app, events);
//   VEK_TRY(epg::ImportResult r, m->ImportAllEpgSources.Execute(6));
//
// Not copyable or movable. No state of its own beyond its pointers: any
// thread.

#include <memory>

#include "app/app.h"
#include "modules/epg/export.h"
#include "modules/epg/import.h"
#include "modules/epg/sources.h"
#include "modules/epg/xmltv_parser.h"
#include "modules/event/module.h"

namespace vekplane::modules::epg {

class Module {
 public:
  Module(app::App* app, event::Module* events);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  event::Module* Events;
  XmltvParser Parser;
  CreateEpgSourceAction CreateEpgSource;
  DeleteEpgSourceAction DeleteEpgSource;
  ImportAllEpgSourcesAction ImportAllEpgSources;
  ImportEpgSourceAction ImportEpgSource;
  PruneEpgAction PruneEpg;
  UpdateEpgSourceAction UpdateEpgSource;
  BuildXmltvQuery BuildXmltv;
  FindEpgSourceByIdQuery FindEpgSourceByID;
  GetChannelGuideQuery GetChannelGuide;
  ListEpgSourcesQuery ListEpgSources;
};

std::unique_ptr<Module> New(app::App* app, event::Module* events);

}  // namespace vekplane::modules::epg

#endif  // VEKPLANE_MODULES_EPG_MODULE_H_
