/*
 * Builds each channel's ChannelStatusData from one server-status snapshot plus the viewer session
 * tracker, looking up the viewer, ingest and rendition paths of every channel by name.
 */
#include "modules/stream/attach_channel_status.h"

#include "modules/stream/module.h"

namespace vekplane::modules::stream {

Error AttachChannelStatusQuery::Execute(std::span<models::Channel> channels) const {
  // One snapshot serves all channels; an error from the status query returns before any channel is
  // touched.
  VEK_TRY(ServerStatusData status, m_->GetServerStatus.Execute());
  streamauth::support::ViewerSessionTracker& tracker = *m_->Tracker;
  for (models::Channel& ch : channels) {
    if (!ch.ProfilesLoaded) {
      VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, std::span<models::Channel>(&ch, 1)));
    }
    const std::string viewerName = ch.ViewerPathName();
    const PathStatusData viewer = status.Path(viewerName);
    const PathStatusData ingest = status.Path(ch.PathName());

    ChannelStatusData s;
    for (const models::TranscodeProfile& p : ch.TranscodeProfiles) {
      const std::string name = ch.RenditionPathName(p);
      const PathStatusData r = status.Path(name);
      // A rendition's readers add its tracked sessions to the snapshot's readers; they stay out of
      // Viewers, which counts the viewer path alone.
      s.Renditions.Set(p.Suffix, Obj({"online", r.Online, "readers", tracker.CountForPath(name) + r.Readers,
                                      "inbound_kbps", r.InboundKbps}));
    }
    s.ServerReachable = status.Reachable;
    s.Online = viewer.Online;
    s.Available = viewer.Available;
    s.IngestOnline = ingest.Online;
    s.OnlineSince = viewer.OnlineSince;
    s.SourceType = viewer.SourceType;
    s.Viewers = tracker.CountForPath(viewerName) + viewer.Readers;
    s.InboundKbps = ingest.InboundKbps;
    s.OutboundKbps = viewer.OutboundKbps;
    s.Tracks = viewer.Tracks;
    ch.LiveStatus = std::move(s);
  }
  return Error();
}

}  // namespace vekplane::modules::stream
