#ifndef VEKPLANE_KERNEL_KERNEL_H_
#define VEKPLANE_KERNEL_KERNEL_H_

// Kernel is the service container of the process: exactly one instance of
// every module and outbound service, each wired to the collaborators it
// uses. It is built once after the App and handed to every console command,
// the scheduler, the router (and through it the middleware and controllers)
// and the gateway; it lives until the process ends.
//
//   VEK_TRY(std::string id, modules::supportaccess::EnsureInstallationID(app->Config));
//   std::unique_ptr<kernel::Kernel> k = kernel::New(app.get(), id);
//
// Thread-safety: written only by New and, for RequestRestart, by serve
// before any other task starts; read concurrently without a lock afterwards.
// Each module guards its own state.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "modules/accesstoken/module.h"
#include "modules/bouquet/module.h"
#include "modules/channel/module.h"
#include "modules/epg/module.h"
#include "modules/event/module.h"
#include "modules/install/module.h"
#include "modules/integration/module.h"
#include "modules/playlist/module.h"
#include "modules/server/module.h"
#include "modules/serverupdate/module.h"
#include "modules/setting/module.h"
#include "modules/setting/settings.h"
#include "modules/stats/module.h"
#include "modules/stream/module.h"
#include "modules/streamauth/module.h"
#include "modules/streamauth/support/tracker.h"
#include "modules/supportaccess/identity.h"
#include "modules/supportaccess/module.h"
#include "modules/supportaccess/verifier.h"
#include "modules/transcodeprofile/module.h"
#include "modules/user/module.h"
#include "services/mediamtx.h"
#include "services/telegram.h"

namespace vekplane::kernel {

class Kernel {
 private:
  // Objects the members point at that are no member themselves: the panel
  // settings store (shared by every module that reads settings), the
  // support-link verifier and the installation identity. Declared first so
  // that they outlive every member.
  std::unique_ptr<modules::setting::Settings> settings_store_;
  std::unique_ptr<modules::supportaccess::SignatureVerifier> verifier_;
  std::unique_ptr<modules::supportaccess::InstallationIdentity> identity_;

 public:
  Kernel() = default;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  app::App* App = nullptr;  // not owned
  // Asks the running standalone server to restart once `after` has passed
  // (so that the answer that asked leaves first); empty otherwise. Returns
  // at once.
  std::function<void(std::chrono::milliseconds after)> RequestRestart;
  std::unique_ptr<services::MediaMtxClient> MediaMtx;
  std::unique_ptr<services::TelegramService> Telegram;
  std::unique_ptr<modules::streamauth::support::ViewerSessionTracker> Tracker;
  std::unique_ptr<modules::integration::Module> Integration;
  std::unique_ptr<modules::event::Module> Events;
  std::unique_ptr<modules::setting::Module> Settings;
  std::unique_ptr<modules::stream::Module> Stream;
  std::unique_ptr<modules::channel::Module> Channels;
  std::unique_ptr<modules::transcodeprofile::Module> TranscodeProfiles;
  std::unique_ptr<modules::accesstoken::Module> AccessTokens;
  std::unique_ptr<modules::bouquet::Module> Bouquets;
  std::unique_ptr<modules::user::Module> Users;
  std::unique_ptr<modules::serverupdate::Module> ServerUpdates;
  std::unique_ptr<modules::supportaccess::Module> SupportAccess;
  std::unique_ptr<modules::streamauth::Module> StreamAuth;
  std::unique_ptr<modules::playlist::Module> Playlist;
  std::unique_ptr<modules::server::Module> Server;
  std::unique_ptr<modules::stats::Module> Stats;
  std::unique_ptr<modules::epg::Module> Epg;
  std::unique_ptr<modules::install::Module> Install;

  friend std::unique_ptr<Kernel> New(app::App* app, std::string installation_id);
};

// Builds every member in the wiring order, each given only its listed
// collaborators; sets the stream module's traffic-totals provider to the
// stats module. `installation_id` is the installation identity read at boot
// (modules::supportaccess::EnsureInstallationID), so that New itself does
// no input or output and cannot fail.
std::unique_ptr<Kernel> New(app::App* app, std::string installation_id);

}  // namespace vekplane::kernel

#endif  // VEKPLANE_KERNEL_KERNEL_H_
