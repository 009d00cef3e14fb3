/*
 * Builds the server module, pointing its GetServerResources query back at the module; New hands it
 * out through a unique pointer.
 */
#include "modules/server/module.h"

namespace vekplane::modules::server {

Module::Module(app::App* app, stream::Module* stream) : App(app), Stream(stream), GetServerResources(this) {}

std::unique_ptr<Module> New(app::App* app, stream::Module* stream) {
  return std::make_unique<Module>(app, stream);
}

}  // namespace vekplane::modules::server
