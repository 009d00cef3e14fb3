#ifndef VEKPLANE_MODULES_STREAM_SUPPORT_PATHS_H_
#define VEKPLANE_MODULES_STREAM_SUPPORT_PATHS_H_

// PathConfigBuilder computes, from one channel record, every MediaMTX path
// the channel should have and the configuration wanted there, in this
// order: the ingest path; the failover probe (only while a pull channel
// with failover runs on its backup); the watermarked output (while the
// channel HasWatermark); one rendition per loaded transcode profile. Path
// synchronisation compares the list with what MediaMTX holds. The builder
// writes only the keys "source", "sourceOnDemand", "runOnInit",
// "runOnInitRestart", "runOnOnline", "runOnOnlineRestart", "record" and
// "recordDeleteAfter"; every other key takes MediaMTX's path defaults, which
// a "replace" restores. An unloaded profile list counts as empty.
//
//   PathConfigBuilder paths;
//   for (const NamedPathConfig& p : paths.Build(channel)) ...
//
// Pure and stateless apart from the configuration, read through config::Get
// on every call; safe from any number of threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "models/channel.h"
#include "modules/stream/support/ffmpeg.h"

namespace vekplane::modules::stream::support {

// One desired path: its MediaMTX name and its configuration (texts and
// booleans), sent to MediaMTX as a JSON object.
struct NamedPathConfig {
  std::string Name;
  Map Config;
};

class PathConfigBuilder {
 public:
  // Writes the commands embedded in the configurations.
  FfmpegCommandBuilder Ffmpeg;

  // The desired paths of the channel, whether it is enabled or not.
  std::vector<NamedPathConfig> Build(const models::Channel& channel) const;
  // The names of Build, in the same order.
  std::vector<std::string> PathNames(const models::Channel& channel) const;
  // Whether the source is pulled by an ffmpeg relay rather than by MediaMTX:
  // never for a push channel; by the pull mode when it is native (no) or
  // ffmpeg (yes); otherwise unless isNativeSource of `url` when given, else
  // of the active source URL (an empty URL is relayed).
  bool UsesFfmpegVudid(const models::Channel& channel,
                       std::optional<std::string_view> url = std::nullopt) const;

 private:
  Map sourceConfig(const models::Channel& channel) const;
  Map probeConfig(const models::Channel& channel) const;
  Map recordConfig(const models::Channel& channel) const;
};

// Whether MediaMTX can pull the URL itself: an rtsp, rtsps, rtmp, rtmps,
// srt, udp, whep or wheps scheme (in any case), or an http(s) URL that
// parses and whose path, lower-cased, ends in ".m3u8".
bool isNativeSource(std::string_view url);

}  // namespace vekplane::modules::stream::support

#endif  // VEKPLANE_MODULES_STREAM_SUPPORT_PATHS_H_
