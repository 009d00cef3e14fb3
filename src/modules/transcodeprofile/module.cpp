/*
 * Wires each use case to this Module, which they read through m_ at call time for App and Stream.
 * New returns the Module on the heap, so those pointers keep a stable address.
 */
#include "modules/transcodeprofile/module.h"

namespace vekplane::modules::transcodeprofile {

Module::Module(app::App* app, stream::Module* stream)
    : App(app),
      Stream(stream),
      CreateTranscodeProfile(this),
      UpdateTranscodeProfile(this),
      DeleteTranscodeProfile(this),
      FindTranscodeProfileByID(this),
      ListTranscodeProfiles(this) {}

std::unique_ptr<Module> New(app::App* app, stream::Module* stream) {
  return std::make_unique<Module>(app, stream);
}

}  // namespace vekplane::modules::transcodeprofile
