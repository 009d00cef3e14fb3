/*
 * Builds the stream-authorisation module. It keeps the collaborators as given, builds the
 * catalogue from the app and channels, and hands both actions a pointer to the module itself,
 * which New places on the heap.
 */
#include "modules/streamauth/module.h"

namespace vekplane::modules::streamauth {

Module::Module(app::App* app, channel::Module* channels, accesstoken::Module* accessTokens,
               support::ViewerSessionTracker* tracker)
    : App(app),
      Channels(channels),
      AccessTokens(accessTokens),
      Tracker(tracker),
      Catalogue(app, channels),
      AuthorizeGatewayRequest(this),
      AuthorizeMediaMtxRequest(this) {}

std::unique_ptr<Module> New(app::App* app, channel::Module* channels, accesstoken::Module* accessTokens,
                            support::ViewerSessionTracker* tracker) {
  return std::make_unique<Module>(app, channels, accessTokens, tracker);
}

}  // namespace vekplane::modules::streamauth
