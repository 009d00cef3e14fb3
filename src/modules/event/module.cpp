/*
 * The Module hands its own address to both use cases; New builds it and returns it in a
 * unique_ptr.
 */
#include "modules/event/module.h"

namespace vekplane::modules::event {

Module::Module(app::App* app, integration::Module* integration)
    : App(app), Integration(integration), RecordEvent(this), ListEvents(this) {}

std::unique_ptr<Module> New(app::App* app, integration::Module* integration) {
  return std::make_unique<Module>(app, integration);
}

}  // namespace vekplane::modules::event
