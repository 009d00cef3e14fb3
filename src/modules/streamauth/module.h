#ifndef VEKPLANE_MODULES_STREAMAUTH_MODULE_H_
#define VEKPLANE_MODULES_STREAMAUTH_MODULE_H_

// Module is the stream-authorisation domain: who may watch (every viewer
// request for "/live" and "/dvr", AuthorizeGatewayRequest, which records the
// viewer's session) and who may publish or read on MediaMTX (its
// authentication hook, AuthorizeMediaMtxRequest, which records nothing).
//
//   std::unique_ptr<streamauth::Module> m = streamauth::New(app, channels, tokens, &tracker);
//   VEK_TRY(streamauth::GatewayDecisionData d, m->AuthorizeGatewayRequest.Execute(
//       streamauth::GatewayAuthDataFromOriginalURI(uri, ip, userAgent)));
//
// Built once by the kernel; not copyable or movable (the use cases point at
// it). The collaborators are not owned. Any thread.

#include <memory>

#include "app/app.h"
#include "modules/streamauth/authorize_gateway_request.h"
#include "modules/streamauth/authorize_mediamtx_request.h"
#include "modules/streamauth/catalogue.h"
#include "modules/streamauth/gateway_auth_data.h"
#include "modules/streamauth/mediamtx_auth_data.h"
#include "modules/streamauth/support/tracker.h"

namespace vekplane::modules::channel {
class Module;
}
namespace vekplane::modules::accesstoken {
class Module;
}

namespace vekplane::modules::streamauth {

class Module {
 public:
  Module(app::App* app, channel::Module* channels, accesstoken::Module* accessTokens,
         support::ViewerSessionTracker* tracker);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  channel::Module* Channels;
  accesstoken::Module* AccessTokens;
  support::ViewerSessionTracker* Tracker;
  // The channel and bouquet reads of both decisions.
  streamauth::Catalogue Catalogue;
  AuthorizeGatewayRequestAction AuthorizeGatewayRequest;
  AuthorizeMediaMtxRequestAction AuthorizeMediaMtxRequest;
};

std::unique_ptr<Module> New(app::App* app, channel::Module* channels, accesstoken::Module* accessTokens,
                            support::ViewerSessionTracker* tracker);

}  // namespace vekplane::modules::streamauth

#endif  // VEKPLANE_MODULES_STREAMAUTH_MODULE_H_
