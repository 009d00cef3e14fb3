/*
 * Constructs the playlist module, passing each of the four query members a pointer back to the
 * module so they can reach App and Stream.
 */
#include "modules/playlist/module.h"

namespace vekplane::modules::playlist {

Module::Module(app::App* app, stream::Module* stream)
    : App(app),
      Stream(stream),
      BuildMasterPlaylist(this),
      BuildPlaylist(this),
      BuildSlatePlaylist(this),
      BuildVodPlaylist(this) {}

std::unique_ptr<Module> New(app::App* app, stream::Module* stream) { return std::make_unique<Module>(app, stream); }

}  // namespace vekplane::modules::playlist
