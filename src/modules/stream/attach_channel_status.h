#ifndef VEKPLANE_MODULES_STREAM_ATTACH_CHANNEL_STATUS_H_
#define VEKPLANE_MODULES_STREAM_ATTACH_CHANNEL_STATUS_H_

// AttachChannelStatusQuery fills the LiveStatus of channel records with a
// ChannelStatusData built from the media-server snapshot, for the channel
// lists and the channel page. Online state, viewers, outbound rate and
// tracks are those of the viewer path (the watermarked output while the
// watermark is on, else the ingest path); the ingest flag and inbound rate
// are the ingest path's. Viewers are the tracked sessions of a path plus
// its readers in the snapshot. A path missing from the snapshot reads as
// offline with nothing on it.
//
//   VEK_RETURN_IF_ERROR(stream->AttachChannelStatus.Execute(channels));
//   const auto& s = std::any_cast<const stream::ChannelStatusData&>(channels[0].LiveStatus);
//
// Holds only a pointer to its Module; any thread (the records it is given
// belong to the caller).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "models/channel.h"

namespace vekplane::modules::stream {

class Module;

struct ChannelStatusData {
  bool ServerReachable = false;
  bool Online = false;        // the viewer path's
  bool Available = false;     // the viewer path's
  bool IngestOnline = false;  // the ingest path's
  std::optional<std::string> OnlineSince;
  std::string SourceType;
  int64_t Viewers = 0;
  int64_t InboundKbps = 0;   // the ingest path's
  int64_t OutboundKbps = 0;  // the viewer path's
  std::vector<std::string> Tracks;
  // One key per profile suffix in the channel's profile order (highest
  // video bitrate first): {"online", "readers", "inbound_kbps"} of the
  // rendition path, "readers" counting its tracked sessions too.
  Object Renditions;
};

class AttachChannelStatusQuery {
 public:
  explicit AttachChannelStatusQuery(Module* m) : m_(m) {}

  // Sets LiveStatus on each channel in order, loading the transcode
  // profiles of those that lack them. A failing profile load is returned at
  // once: the channels before it keep their new status, the others get
  // none. MediaMTX being unreachable is no error (every path is offline).
  Error Execute(std::span<models::Channel> channels) const;
  Error One(models::Channel& channel) const { return Execute(std::span<models::Channel>(&channel, 1)); }

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_ATTACH_CHANNEL_STATUS_H_
