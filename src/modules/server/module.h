#ifndef VEKPLANE_MODULES_SERVER_MODULE_H_
#define VEKPLANE_MODULES_SERVER_MODULE_H_

// Module is the host-resources domain: one use case, GetServerResources,
// which the admin API's server-resources endpoint and the statistics tick
// call. The kernel builds it once with New.
//
//   std::unique_ptr<server::Module> m = server::New(app, stream);
//   VEK_TRY(server::ServerResourcesData r, m->GetServerResources.Execute());
//
// Not copyable or movable (the use case points at it). Proc and the
// references are set before the module is shared and not changed after;
// any thread may then use it.

#include <memory>
#include <string>

#include "app/app.h"
#include "modules/server/get_server_resources.h"
#include "modules/server/resources.h"

namespace vekplane::modules::stream {
class Module;
}

namespace vekplane::modules::server {

class Module {
 public:
  Module(app::App* app, stream::Module* stream);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  // Its status query counts the ffmpeg-fed paths; may be null (then 0).
  stream::Module* Stream;
  // The folder the /proc files are read from ("/proc"; tests hand it a
  // folder of fixtures).
  std::string Proc = "/proc";
  GetServerResourcesQuery GetServerResources;
};

std::unique_ptr<Module> New(app::App* app, stream::Module* stream);

}  // namespace vekplane::modules::server

#endif  // VEKPLANE_MODULES_SERVER_MODULE_H_
