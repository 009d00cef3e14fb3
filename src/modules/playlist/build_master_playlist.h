#ifndef VEKPLANE_MODULES_PLAYLIST_BUILD_MASTER_PLAYLIST_H_
#define VEKPLANE_MODULES_PLAYLIST_BUILD_MASTER_PLAYLIST_H_

// BuildMasterPlaylistQuery writes a channel's HLS master playlist: one
// variant per transcode profile, by rising bandwidth, then the source last.
// The variant URIs are relative ("../<path leaf>/main_stream.m3u8"), so a
// player resolves them against the master's own "/live/" URL and comes back
// through the viewer decision with the same token.
//
//   #EXTM3U
//   #EXT-X-VERSION:3
//   #EXT-X-INDEPENDENT-SEGMENTS
//   #EXT-X-STREAM-INF:BANDWIDTH=2340800,RESOLUTION=1280x720,NAME="HD"
//   ../news_hd/main_stream.m3u8
//   #EXT-X-STREAM-INF:BANDWIDTH=4200000,NAME="Source"
//   ../news/main_stream.m3u8
//
// Holds only a pointer to its Module; any thread.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "models/channel.h"
#include "models/transcode_profile.h"

namespace vekplane::modules::playlist {

class Module;

class BuildMasterPlaylistQuery {
 public:
  explicit BuildMasterPlaylistQuery(Module* m) : m_(m) {}

  // Loads the channel's profiles when they are not loaded; only that query
  // can fail.
  Result<std::string> Execute(models::Channel channel) const;

  // 6000000 for a video bitrate of 0 or less, else (video + audio kbit/s)
  // x 1000 x 1.1, rounded half away from zero.
  static int64_t profileBandwidth(const models::TranscodeProfile& profile);
  // "WxH"; a missing side follows 16:9 rounded to an even number; "" when
  // neither side is set (a value of 0 or less counts as not set).
  static std::string profileResolution(const models::TranscodeProfile& profile);
  // The viewer path's inbound rate from the cached media-server status
  // x 1000 x 1.2, or 6000000 when the status has no rate for it. Waits at
  // most about a second for a fresh status, then takes the last one.
  int64_t sourceBandwidth(const models::Channel& channel) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::playlist

#endif  // VEKPLANE_MODULES_PLAYLIST_BUILD_MASTER_PLAYLIST_H_
