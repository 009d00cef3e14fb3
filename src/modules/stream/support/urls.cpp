#include "modules/stream/support/urls.h"

#include <fmt/format.h>

#include "config/config.h"

namespace vekplane::modules::stream::support {

namespace {

std::string tokenSegment(std::string_view token) {
  return token.empty() ? std::string() : std::string(token) + "/";
}

}  // namespace

std::string ChannelUrlBuilder::PublicURL() const {
  std::string url = config::Get()->Stream.PublicURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string ChannelUrlBuilder::host() const { return config::Get()->Stream.PublicHost; }

int64_t ChannelUrlBuilder::port(std::string_view name) const {
  const std::shared_ptr<const config::Config> cfg = config::Get();
  auto it = cfg->Stream.MediaMtx.Ports.find(name);
  return it == cfg->Stream.MediaMtx.Ports.end() ? 0 : it->second;
}

std::string ChannelUrlBuilder::viewerBase(std::string_view area, const models::Channel& channel,
                                          std::string_view token) const {
  return PublicURL() + "/" + std::string(area) + "/" + tokenSegment(token) + channel.Slug;
}

std::string ChannelUrlBuilder::Hls(const models::Channel& channel, std::string_view token,
                                   const models::TranscodeProfile* profile) const {
  std::string url = viewerBase("live", channel, token);
  if (profile != nullptr) url += "_" + profile->Suffix;
  return url + "/index.m3u8";
}

std::string ChannelUrlBuilder::HlsMaster(const models::Channel& channel,
                                         std::string_view token) const {
  return viewerBase("live", channel, token) + "/master.m3u8";
}

std::string ChannelUrlBuilder::HlsBest(const models::Channel& channel,
                                       std::string_view token) const {
  return channel.TranscodeProfiles.empty() ? Hls(channel, token) : HlsMaster(channel, token);
}

std::string ChannelUrlBuilder::VodPlaylist(const models::Channel& channel,
                                           std::string_view token) const {
  return viewerBase("vod", channel, token) + ".m3u";
}

std::string ChannelUrlBuilder::DvrList(const models::Channel& channel,
                                       std::string_view token) const {
  return viewerBase("dvr", channel, token) + "/list";
}

std::string ChannelUrlBuilder::DvrGet(const models::Channel& channel,
                                      std::string_view token) const {
  return viewerBase("dvr", channel, token) + "/get";
}

std::string ChannelUrlBuilder::Xmltv(std::string_view token) const {
  if (token.empty()) return PublicURL() + "/xmltv.xml";
  return PublicURL() + "/xmltv/" + std::string(token) + ".xml";
}

std::string ChannelUrlBuilder::RtmpPublish(const models::Channel& channel) const {
  return fmt::format("rtmp://{}:{}/{}?key={}", host(), port("rtmp"), channel.PathName(),
                     channel.StreamKey);
}

std::string ChannelUrlBuilder::RtspPublish(const models::Channel& channel) const {
  return fmt::format("rtsp://publisher:{}@{}:{}/{}", channel.StreamKey, host(), port("rtsp"),
                     channel.PathName());
}

std::string ChannelUrlBuilder::SrtPublish(const models::Channel& channel) const {
  return fmt::format("srt://{}:{}?streamid=publish:{}:publisher:{}&pkt_size=1316", host(),
                     port("srt"), channel.PathName(), channel.StreamKey);
}

std::string ChannelUrlBuilder::WhipPublish(const models::Channel& channel) const {
  return fmt::format("http://{}:{}/{}/whip", host(), port("webrtc"), channel.PathName());
}

std::string ChannelUrlBuilder::RtspPlay(const models::Channel& channel,
                                        std::string_view token) const {
  const std::string user = token.empty() ? "" : "viewer:" + std::string(token) + "@";
  return fmt::format("rtsp://{}{}:{}/{}", user, host(), port("rtsp"), channel.ViewerPathName());
}

std::string ChannelUrlBuilder::SrtPlay(const models::Channel& channel,
                                       std::string_view token) const {
  const std::string viewer = token.empty() ? "" : ":viewer:" + std::string(token);
  return fmt::format("srt://{}:{}?streamid=read:{}{}", host(), port("srt"),
                     channel.ViewerPathName(), viewer);
}

}  // namespace vekplane::modules::stream::support
