#ifndef VEKPLANE_MODULES_STREAM_SUPPORT_URLS_H_
#define VEKPLANE_MODULES_STREAM_SUPPORT_URLS_H_

// ChannelUrlBuilder writes every public address of a channel: the viewer
// URLs under the system's own public base (HLS, master playlist, recordings
// playlist, DVR, programme guide), which name the channel by its slug, and
// the publish and play URLs of MediaMTX's RTMP, RTSP, SRT and WebRTC
// listeners as reached from outside (STREAM_PUBLIC_HOST and the outside
// ports). Publish URLs name the ingest path, play URLs the viewer path. It
// only concatenates: tokens, slugs and stream keys are written exactly as
// stored, and an empty token writes no path segment or user part at all.
//
//   ChannelUrlBuilder urls;
//   std::string hls = urls.Hls(channel, token);               // .../live/<t>/<slug>/index.m3u8
//   std::string hd = urls.Hls(channel, token, &profile);      // .../<slug>_720p/index.m3u8
//
// Stateless: the configuration is read through config::Get on every call;
// safe from any number of threads.

#include <cstdint>
#include <string>
#include <string_view>

#include "models/channel.h"
#include "models/transcode_profile.h"

namespace vekplane::modules::stream::support {

class ChannelUrlBuilder {
 public:
  // STREAM_PUBLIC_URL without trailing "/".
  std::string PublicURL() const;
  // The channel's HLS playlist, or that of one rendition when `profile` is
  // given.
  std::string Hls(const models::Channel& channel, std::string_view token,
                  const models::TranscodeProfile* profile = nullptr) const;
  std::string HlsMaster(const models::Channel& channel, std::string_view token) const;
  // The master playlist when the loaded profile list is not empty, else Hls.
  std::string HlsBest(const models::Channel& channel, std::string_view token) const;
  std::string VodPlaylist(const models::Channel& channel, std::string_view token) const;
  std::string DvrList(const models::Channel& channel, std::string_view token) const;
  std::string DvrGet(const models::Channel& channel, std::string_view token) const;
  std::string Xmltv(std::string_view token) const;
  std::string RtmpPublish(const models::Channel& channel) const;
  std::string RtspPublish(const models::Channel& channel) const;
  std::string SrtPublish(const models::Channel& channel) const;
  std::string WhipPublish(const models::Channel& channel) const;
  std::string RtspPlay(const models::Channel& channel, std::string_view token) const;
  std::string SrtPlay(const models::Channel& channel, std::string_view token) const;

 private:
  std::string host() const;
  // The outside port of a listener ("rtmp", "rtsp", "srt", "webrtc"); 0 when
  // the port map lacks it.
  int64_t port(std::string_view name) const;
  // {public}/<area>/<token>/<slug>, the token segment left out when empty.
  std::string viewerBase(std::string_view area, const models::Channel& channel,
                         std::string_view token) const;
};

}  // namespace vekplane::modules::stream::support

#endif  // VEKPLANE_MODULES_STREAM_SUPPORT_URLS_H_
