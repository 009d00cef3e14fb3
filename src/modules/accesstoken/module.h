#ifndef VEKPLANE_MODULES_ACCESSTOKEN_MODULE_H_
#define VEKPLANE_MODULES_ACCESSTOKEN_MODULE_H_

// Module is the lines domain: the viewers' access tokens, their writes with
// their events (actions.h) and the cached lookup every viewer request goes
// through (find_usable.h). Built once by the kernel with New; not copyable
// or movable (the use cases point at it). Its only state is the per-text
// cache locks and the kept lookups; any thread.

#include <memory>

#include "app/app.h"
#include "modules/accesstoken/actions.h"
#include "modules/accesstoken/data.h"
#include "modules/accesstoken/find_usable.h"

namespace vekplane::modules::event {
class Module;
}

namespace vekplane::modules::accesstoken {

class Module {
 public:
  Module(app::App* app, event::Module* events);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  event::Module* Events;
  CreateAccessTokenAction CreateAccessToken;
  UpdateAccessTokenAction UpdateAccessToken;
  DeleteAccessTokenAction DeleteAccessToken;
  RegenerateAccessTokenAction RegenerateAccessToken;
  FindAccessTokenByIdQuery FindAccessTokenByID;
  FindUsableAccessTokenQuery FindUsableAccessToken;
  ListAccessTokensQuery ListAccessTokens;
  // Guards each token text's cache entry between a lookup's read-and-store
  // and a writer's forget.
  TokenLocks Locks;
  // The lookups kept in this process when the cache store waits on I/O.
  TokenMemo Memo;
};

std::unique_ptr<Module> New(app::App* app, event::Module* events);

}  // namespace vekplane::modules::accesstoken

#endif  // VEKPLANE_MODULES_ACCESSTOKEN_MODULE_H_
