#ifndef VEKPLANE_MODULES_TRANSCODEPROFILE_MODULE_H_
#define VEKPLANE_MODULES_TRANSCODEPROFILE_MODULE_H_

// Module is the transcode-profile domain: creating, changing, deleting and
// reading the renditions channels can carry (actions.h), with the stream
// module through which changes reach MediaMTX. Built once by the kernel
// with New; not copyable or movable (the use cases point at it). No state
// of its own: any thread.

#include <memory>

#include "app/app.h"
#include "modules/transcodeprofile/actions.h"
#include "modules/transcodeprofile/data.h"

namespace vekplane::modules::stream {
class Module;
}

namespace vekplane::modules::transcodeprofile {

class Module {
 public:
  Module(app::App* app, stream::Module* stream);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  stream::Module* Stream;
  CreateTranscodeProfileAction CreateTranscodeProfile;
  UpdateTranscodeProfileAction UpdateTranscodeProfile;
  DeleteTranscodeProfileAction DeleteTranscodeProfile;
  FindTranscodeProfileByIdQuery FindTranscodeProfileByID;
  ListTranscodeProfilesQuery ListTranscodeProfiles;
};

std::unique_ptr<Module> New(app::App* app, stream::Module* stream);

}  // namespace vekplane::modules::transcodeprofile

#endif  // VEKPLANE_MODULES_TRANSCODEPROFILE_MODULE_H_
