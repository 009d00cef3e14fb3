/*
 * Assembles the application kernel by building each service and module in an order where every
 * dependency exists before the module that takes it. Dependents receive raw pointers to objects
 * the kernel owns. The application, settings store, event module, stream module and viewer-session
 * tracker are shared this way, so they live only as long as the kernel.
 */
#include "kernel/kernel.h"

#include <utility>

namespace vekplane::kernel {

namespace ms = modules;

std::unique_ptr<Kernel> New(app::App* app, std::string installation_id) {
  auto k = std::make_unique<Kernel>();
  k->App = app;
  k->MediaMtx = std::make_unique<services::MediaMtxClient>(app->HTTP);
  k->Tracker = std::make_unique<ms::streamauth::support::ViewerSessionTracker>(app->Cache.get());
  k->Integration = ms::integration::New(app);
  k->Events = ms::event::New(app, k->Integration.get());
  k->settings_store_ = std::make_unique<ms::setting::Settings>(app);
  // One settings store is shared by the settings module, the Telegram target, and the stream,
  // support access, stats and install modules.
  ms::setting::Settings* settings = k->settings_store_.get();
  k->Settings = ms::setting::New(app, settings);
  // The lambda reads the bot token and chat id each time it is invoked, so the target follows the
  // current settings rather than those present at construction.
  k->Telegram = std::make_unique<services::TelegramService>(app, [settings] {
    return services::TelegramTarget{settings->GetString("telegram_bot_token"),
                                    settings->GetString("telegram_chat_id")};
  });
  k->Stream = ms::stream::New(app, k->MediaMtx.get(), k->Telegram.get(), settings, k->Events.get(),
                              k->Tracker.get());
  k->Channels = ms::channel::New(app, k->Stream.get(), k->Events.get());
  k->TranscodeProfiles = ms::transcodeprofile::New(app, k->Stream.get());
  k->AccessTokens = ms::accesstoken::New(app, k->Events.get());
  k->Bouquets = ms::bouquet::New(app);
  k->Users = ms::user::New(app);
  k->ServerUpdates = ms::serverupdate::New(app, k->Events.get());
  k->verifier_ =
      std::make_unique<ms::supportaccess::SignatureVerifier>(app->Config.SupportLinkPublicKey);
  // installation_id is moved into the identity, so the parameter is not used after this line.
  k->identity_ = std::make_unique<ms::supportaccess::FixedIdentity>(std::move(installation_id));
  k->SupportAccess = ms::supportaccess::New(app, settings, k->Events.get(), k->verifier_.get(),
                                            k->identity_.get());
  k->StreamAuth = ms::streamauth::New(app, k->Channels.get(), k->AccessTokens.get(), k->Tracker.get());
  k->Playlist = ms::playlist::New(app, k->Stream.get());
  k->Server = ms::server::New(app, k->Stream.get());
  k->Stats = ms::stats::New(app, k->Stream.get(), k->Server.get(), k->Tracker.get(), k->Events.get(),
                            settings, k->Telegram.get());
  // The stream module is built before the stats module it reads its traffic
  // totals from, so the provider is set here.
  k->Stream->TrafficTotals = &k->Stats->GetTrafficTotals;
  k->Epg = ms::epg::New(app, k->Events.get());
  // Install needs users, transcode profiles, settings and stream, all created above.
  k->Install = ms::install::New(app, k->Users.get(), k->TranscodeProfiles.get(), settings,
                                k->Stream.get());
  return k;
}

}  // namespace vekplane::kernel
