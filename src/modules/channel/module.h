#ifndef VEKPLANE_MODULES_CHANNEL_MODULE_H_
#define VEKPLANE_MODULES_CHANNEL_MODULE_H_

// Module is the channel catalogue: the channels and their transcode-profile
// links, their watermark images, the path-name resolution the stream
// authorisation uses, and one object per use case, each holding a pointer
// back here through which it reaches the collaborators.
//
//   std::unique_ptr<channel::Module> m = channel::New(app, stream, events);
//   VEK_TRY(models::Channel c, m->FindChannelByID.Execute(7));
//
// Built once by the kernel and kept for the life of the process; not
// copyable or movable (the use cases point at it). The collaborators are
// not owned. No state of its own: any thread.

#include <memory>
#include <string>

#include "app/app.h"
#include "modules/channel/channel_actions.h"
#include "modules/channel/channel_queries.h"
#include "modules/channel/data.h"
#include "modules/channel/path_names.h"
#include "modules/channel/watermarks.h"

namespace vekplane::modules::stream {
class Module;
}
namespace vekplane::modules::event {
class Module;
}

namespace vekplane::modules::channel {

class Module {
 public:
  Module(app::App* app, stream::Module* stream, event::Module* events);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The folder under which watermark images are kept: the storage folder
  // joined with "app/private".
  std::string WatermarkDiskRoot() const;

  app::App* App;
  stream::Module* Stream;
  event::Module* Events;

  CreateChannelAction CreateChannel;
  UpdateChannelAction UpdateChannel;
  DeleteChannelAction DeleteChannel;
  RegenerateStreamKeyAction RegenerateStreamKey;
  UploadChannelWatermarkAction UploadChannelWatermark;
  RemoveChannelWatermarkAction RemoveChannelWatermark;
  FindChannelByIdQuery FindChannelByID;
  FindChannelBySlugQuery FindChannelBySlug;
  FindChannelWatermarkFileQuery FindChannelWatermarkFile;
  ListChannelsQuery ListChannels;
  ResolvePathNameQuery ResolvePathName;
};

std::unique_ptr<Module> New(app::App* app, stream::Module* stream, event::Module* events);

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_MODULE_H_
