#ifndef VEKPLANE_MODULES_STREAM_MODULE_H_
#define VEKPLANE_MODULES_STREAM_MODULE_H_

// Module is the stream domain, the system's control surface for MediaMTX:
// the collaborators it talks through, the stateless builders of path
// configurations, ffmpeg command lines and public addresses, and one object
// per use case, each holding a pointer back here through which it reaches
// the collaborators and the other use cases.
//
//   std::unique_ptr<stream::Module> m =
//       stream::New(app, &mediamtx, &telegram, &settings, &events, &tracker);
//   VEK_TRY(stream::SyncResult r, m->SyncAllChannels.Execute());
//
// Built once by the kernel and kept for the life of the process; not
// copyable or movable (the use cases point at it). The collaborators are
// not owned. Every use case runs in its caller's task; the only lock is the
// sync lock, which serialises the reconciliations of MediaMTX's paths.

#include <memory>
#include <mutex>

#include "app/app.h"
#include "base/result.h"
#include "base/value.h"
#include "modules/stream/attach_channel_status.h"
#include "modules/stream/evaluate_failover.h"
#include "modules/stream/get_dashboard_summary.h"
#include "modules/stream/get_server_status.h"
#include "modules/stream/list_recordings.h"
#include "modules/stream/remove_channel_paths.h"
#include "modules/stream/server_status.h"
#include "modules/stream/switch_channel_source.h"
#include "modules/stream/sync_all_channels.h"
#include "modules/stream/sync_channel_paths.h"
#include "modules/stream/sync_result.h"
#include "modules/stream/support/ffmpeg.h"
#include "modules/stream/support/paths.h"
#include "modules/stream/support/urls.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"

namespace vekplane::services {
class TelegramService;
}
namespace vekplane::modules::setting {
class Settings;
}
namespace vekplane::modules::event {
class Module;
}

namespace vekplane::modules::stream {

// How the stream module reads the traffic totals without depending on the
// statistics module (which depends on this one): the kernel points
// Module::TrafficTotals at the statistics module's query once both exist.
class TrafficTotalsProvider {
 public:
  virtual ~TrafficTotalsProvider() = default;
  virtual Result<Object> Execute() = 0;
};

class Module {
 public:
  Module(app::App* app, services::MediaMtxClient* mediamtx, services::TelegramService* telegram,
         setting::Settings* settings, event::Module* events,
         streamauth::support::ViewerSessionTracker* tracker);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  services::MediaMtxClient* MediaMtx;
  services::TelegramService* Telegram;
  setting::Settings* Settings;
  event::Module* Events;
  streamauth::support::ViewerSessionTracker* Tracker;
  support::ChannelUrlBuilder Urls;
  support::FfmpegCommandBuilder Ffmpeg;
  support::PathConfigBuilder Paths;
  // Not owned; null until the kernel sets it.
  TrafficTotalsProvider* TrafficTotals = nullptr;

  EvaluateFailoverAction EvaluateFailover;
  RemoveChannelPathsAction RemoveChannelPaths;
  SwitchChannelSourceAction SwitchChannelSource;
  SyncAllChannelsAction SyncAllChannels;
  SyncChannelPathsAction SyncChannelPaths;
  AttachChannelStatusQuery AttachChannelStatus;
  GetDashboardSummaryQuery GetDashboardSummary;
  GetServerStatusQuery GetServerStatus;
  ListRecordingsQuery ListRecordings;

 private:
  friend class SyncChannelPathsAction;
  friend class SyncAllChannelsAction;
  friend class RemoveChannelPathsAction;

  // Held for the whole of each reconciliation (one channel, all channels, a
  // removal) so that the scheduler and an admin request never add or
  // delete the same paths at once. Guards no data.
  mutable std::mutex sync_mu_;
};

// Builds the module, and adds its validation rules (the ffmpeg arguments of
// channels and transcode profiles) to the rule language first.
std::unique_ptr<Module> New(app::App* app, services::MediaMtxClient* mediamtx,
                            services::TelegramService* telegram, setting::Settings* settings,
                            event::Module* events, streamauth::support::ViewerSessionTracker* tracker);

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_MODULE_H_
