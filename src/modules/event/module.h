#ifndef VEKPLANE_MODULES_EVENT_MODULE_H_
#define VEKPLANE_MODULES_EVENT_MODULE_H_

// Module is the event log's domain: recording an event (and handing it to
// the webhooks of the integration module) and listing the log. Built once by
// the kernel with New; not copyable or movable (the use cases point at it).
// No state of its own: any thread.

#include <memory>

#include "app/app.h"
#include "modules/event/list_events.h"
#include "modules/event/record_event.h"
#include "modules/integration/module.h"

namespace vekplane::modules::event {

class Module {
 public:
  Module(app::App* app, integration::Module* integration);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  integration::Module* Integration;
  RecordEventAction RecordEvent;
  ListEventsQuery ListEvents;
};

std::unique_ptr<Module> New(app::App* app, integration::Module* integration);

}  // namespace vekplane::modules::event

#endif  // VEKPLANE_MODULES_EVENT_MODULE_H_
