#ifndef VEKPLANE_MODULES_SERVERUPDATE_MODULE_H_
#define VEKPLANE_MODULES_SERVERUPDATE_MODULE_H_

// Module is the server-update domain: the management server's announcements
// kept in `server_updates`, the administrator's decision on each, and the
// applying of an accepted one (an updater command on the host, the
// standalone server's self-update, or a request file for a host updater).
// Built once by the kernel; `serve` sets SelfUpdate and RequestRestart in
// standalone mode before the server starts, and nothing changes them after.
//
//   VEK_TRY(models::ServerUpdate u, k.ServerUpdates->FindServerUpdateByID.Execute(id));
//   VEK_TRY(u, k.ServerUpdates->AcceptServerUpdate.Execute(u, admin));
//
// No state of its own besides those two functions: any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/result.h"
#include "models/page.h"
#include "models/server_update.h"
#include "models/user.h"
#include "modules/event/module.h"
#include "modules/serverupdate/data.h"

namespace vekplane::modules::serverupdate {

class Module;

// The self-update of a standalone server: download address and checksum to
// the update's log and its error.
using SelfUpdateFunc = std::function<std::pair<std::string, Error>(const std::string& url,
                                                                   const std::string& checksum)>;

class AcceptServerUpdateAction {
 public:
  explicit AcceptServerUpdateAction(Module* m) : m_(m) {}
  // Decides and applies, in the caller's thread; the update read again.
  Result<models::ServerUpdate> Execute(const models::ServerUpdate& update, const models::User& user) const;

 private:
  Module* m_;
};

class RejectServerUpdateAction {
 public:
  explicit RejectServerUpdateAction(Module* m) : m_(m) {}
  Result<models::ServerUpdate> Execute(const models::ServerUpdate& update, const models::User& user) const;

 private:
  Module* m_;
};

class SyncServerUpdatesAction {
 public:
  explicit SyncServerUpdatesAction(Module* m) : m_(m) {}
  // The announcements offered now: new ones become pending, pending ones are
  // refreshed, pending ones no longer offered are withdrawn.
  Error Execute(const std::vector<RemoteUpdateData>& announcements) const;

 private:
  Module* m_;
};

class FindServerUpdateByIdQuery {
 public:
  explicit FindServerUpdateByIdQuery(Module* m) : m_(m) {}
  // HTTPError 404 "Update not found" when missing.
  Result<models::ServerUpdate> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListPendingServerUpdatesQuery {
 public:
  explicit ListPendingServerUpdatesQuery(Module* m) : m_(m) {}
  Result<std::vector<models::ServerUpdate>> Execute() const;

 private:
  Module* m_;
};

class ListServerUpdatesQuery {
 public:
  explicit ListServerUpdatesQuery(Module* m) : m_(m) {}
  // With `deciders` the deciding users are loaded onto the records; an error
  // of that load comes back with the page.
  Result<models::Page<models::ServerUpdate>> Execute(const ServerUpdateListData& data, bool deciders,
                                                     Error* loadError = nullptr) const;

 private:
  Module* m_;
};

class UpdateApplier {
 public:
  explicit UpdateApplier(Module* m) : m_(m) {}
  // Never an error: every failure is a failed result with its log.
  ApplyResult Apply(const models::ServerUpdate& update) const;

  // How long the updater command may run before it is killed, with
  // everything it started.
  std::chrono::milliseconds CommandTimeout = std::chrono::seconds(600);

 private:
  Module* m_;
};

class Module {
 public:
  Module(app::App* app, event::Module* events);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  event::Module* Events;
  SelfUpdateFunc SelfUpdate;
  // Asks the running server to restart once `after` has passed.
  std::function<void(std::chrono::milliseconds after)> RequestRestart;
  AcceptServerUpdateAction AcceptServerUpdate;
  RejectServerUpdateAction RejectServerUpdate;
  SyncServerUpdatesAction SyncServerUpdates;
  FindServerUpdateByIdQuery FindServerUpdateByID;
  ListPendingServerUpdatesQuery ListPendingServerUpdates;
  ListServerUpdatesQuery ListServerUpdates;
  UpdateApplier Applier;
};

std::unique_ptr<Module> New(app::App* app, event::Module* events);

// The host updater's request file, byte for byte: four-space indent, no
// final newline, "<", ">", "&", U+2028 and U+2029 as \u escapes.
std::string PendingRequestJSON(const models::ServerUpdate& update, Time requestedAt);

// The last `n` code points of `text`.
std::string KeepTail(std::string_view text, size_t n);

}  // namespace vekplane::modules::serverupdate

#endif  // VEKPLANE_MODULES_SERVERUPDATE_MODULE_H_
