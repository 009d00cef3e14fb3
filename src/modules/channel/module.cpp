/*
 * Builds the channel module, which keeps the app and its two collaborators and passes itself to
 * every use case so that each one reaches them back through it.
 */
#include "modules/channel/module.h"

#include "base/text.h"

namespace vekplane::modules::channel {

// Each use case stores this pointer, so the module has to stay at one address once it is built.
Module::Module(app::App* app, stream::Module* stream, event::Module* events)
    : App(app),
      Stream(stream),
      Events(events),
      CreateChannel(this),
      UpdateChannel(this),
      DeleteChannel(this),
      RegenerateStreamKey(this),
      UploadChannelWatermark(this),
      RemoveChannelWatermark(this),
      FindChannelByID(this),
      FindChannelBySlug(this),
      FindChannelWatermarkFile(this),
      ListChannels(this),
      ResolvePathName(this) {}

std::string Module::WatermarkDiskRoot() const {
  return base::JoinPath({App->StoragePath, "app/private"});
}

std::unique_ptr<Module> New(app::App* app, stream::Module* stream, event::Module* events) {
  return std::make_unique<Module>(app, stream, events);
}

}  // namespace vekplane::modules::channel
