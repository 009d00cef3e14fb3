#ifndef VEKPLANE_HTTP_RESOURCES_RESOURCES_H_
#define VEKPLANE_HTTP_RESOURCES_RESOURCES_H_

// Resources turns records into the JSON objects the admin API, the
// integration API and the panel answer with. Every record kind has one
// method; each builds a fresh insertion-ordered Object whose keys come in a
// fixed order, and which the caller owns and encodes (APIEscaping). None
// fails and none touches the database.
//
//   resources::Resources res{k->Tracker.get()};
//   httpx::JSON(w, 200, res.Channel(channel));
//
// Conventions of every record: an optional text or number writes null when
// absent; times are httpx::Timestamp texts (null when absent); lists are
// [] when empty, never null; a key "only when ..." is left out entirely
// when its condition does not hold.
//
// Built once with the router and shared by every request task: the methods
// read only their arguments, the configuration (under its own lock), the
// clock and the tracker (which has its own lock).

#include <optional>

#include "base/time.h"
#include "base/value.h"
#include "models/access_token.h"
#include "models/bouquet.h"
#include "models/channel.h"
#include "models/epg.h"
#include "models/event.h"
#include "models/integration.h"
#include "models/server_update.h"
#include "models/transcode_profile.h"
#include "models/user.h"
#include "modules/stream/support/urls.h"

namespace vekplane::services {
struct Recording;
}
namespace vekplane::modules::stream {
struct ChannelStatusData;
struct DashboardSummaryData;
}
namespace vekplane::modules::server {
struct ServerResourcesData;
}
namespace vekplane::modules::streamauth::support {
class ViewerSessionTracker;
}

namespace vekplane::http::resources {

struct Resources {
  // Read for a line's live session count; not owned. Null counts 0.
  modules::streamauth::support::ViewerSessionTracker* Tracker = nullptr;
  // Every URL of a channel or a line.
  modules::stream::support::ChannelUrlBuilder Urls;

  // ---- catalogue records ----

  // A viewer line; "bouquet_ids" and "bouquet_names" only when its
  // bouquets were loaded.
  Object AccessToken(const models::AccessToken& line) const;
  // "channels_count", "access_tokens_count" and "channel_ids" only when the
  // record carries them.
  Object Bouquet(const models::Bouquet& bouquet) const;
  // 41 keys, then "transcode_profiles" when the profiles were loaded and
  // "status" (last) when a ChannelStatusData is attached as LiveStatus.
  Object Channel(const models::Channel& channel) const;
  // The "urls" object of Channel.
  Object ChannelUrls(const models::Channel& channel) const;
  Object ChannelStatus(const modules::stream::ChannelStatusData& status) const;
  // "is_now" compares whole Unix seconds, strictly on both sides; `now` is
  // the caller's one reading of the clock.
  Object EpgProgramme(const models::EpgProgramme& programme, Time now) const;
  // Each programme through EpgProgramme with the same `now`.
  List EpgProgrammes(const std::vector<models::EpgProgramme>& programmes, Time now) const;
  Object EpgSource(const models::EpgSource& source) const;
  // "start" as the playback server listed it and "duration" in seconds
  // (always written with a fraction: 2.0). The address is not written.
  Object RecordingSegment(const services::Recording& recording) const;
  // "channels_count" only when the record carries it.
  Object TranscodeProfile(const models::TranscodeProfile& profile) const;

  // ---- system records ----

  // An administrator; "is_me" when `me` is given and has the record's id.
  // "tokens_count" only when the record carries it. The password hash and
  // the remember token are never written.
  Object User(const models::User& user, const models::User* me) const;

  // The dashboard summary; "traffic" is the summary's totals as they are,
  // {} when it has none.
  Object Dashboard(const modules::stream::DashboardSummaryData& summary) const;
  // One entry of the event log; "channel_name" only when the channel was
  // loaded (null when the event has none or it is gone).
  Object Event(const models::Event& event) const;
  // "plain_token" only on the record of a creation; "created_by" only when
  // the creator was loaded (null when there is none), for `me`.
  Object IntegrationKey(const models::IntegrationKey& key, const models::User* me) const;
  // The key that authenticated the request, with the server's public URL
  // and version.
  Object IntegrationMe(const models::IntegrationKey& key) const;
  // Host resources; the disks "recordings" then "app", each only when
  // measured.
  Object ServerResources(const modules::server::ServerResourcesData& resources) const;
  // An update; a status outside 1 to 5 reads as pending in "status_text"
  // and "is_pending" while "status" keeps the stored number. "decided_by"
  // only when the decider was loaded.
  Object ServerUpdate(const models::ServerUpdate& update, const models::User* me) const;
  // "plain_secret" only on the answers that made the secret; the stored
  // secret is never written. "created_by" as for IntegrationKey.
  Object WebhookEndpoint(const models::WebhookEndpoint& endpoint, const models::User* me) const;
};

}  // namespace vekplane::http::resources

#endif  // VEKPLANE_HTTP_RESOURCES_RESOURCES_H_
