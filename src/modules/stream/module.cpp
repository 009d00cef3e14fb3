/*
 * Wires up the stream module. New registers the ffmpeg argument rules and then builds the Module,
 * whose constructor stores the collaborator pointers and hands each use case a pointer back to the
 * module.
 */
#include "modules/stream/module.h"

#include "modules/stream/support/ffmpeg_args.h"

namespace vekplane::modules::stream {

// Each use case receives `this` while the Module is still being built, after the collaborator
// pointers it is declared after. Its constructor must not call back through that pointer yet.
Module::Module(app::App* app, services::MediaMtxClient* mediamtx, services::TelegramService* telegram,
               setting::Settings* settings, event::Module* events,
               streamauth::support::ViewerSessionTracker* tracker)
    : App(app),
      MediaMtx(mediamtx),
      Telegram(telegram),
      Settings(settings),
      Events(events),
      Tracker(tracker),
      EvaluateFailover(this),
      RemoveChannelPaths(this),
      SwitchChannelSource(this),
      SyncAllChannels(this),
      SyncChannelPaths(this),
      AttachChannelStatus(this),
      GetDashboardSummary(this),
      GetServerStatus(this),
      ListRecordings(this) {}

std::unique_ptr<Module> New(app::App* app, services::MediaMtxClient* mediamtx,
                            services::TelegramService* telegram, setting::Settings* settings,
                            event::Module* events, streamauth::support::ViewerSessionTracker* tracker) {
  // The channel and profile forms check their ffmpeg arguments with these.
  support::RegisterFfmpegArgsRules();
  return std::make_unique<Module>(app, mediamtx, telegram, settings, events, tracker);
}

}  // namespace vekplane::modules::stream
