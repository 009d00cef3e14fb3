/*
 * Assembles a channel's HLS master playlist. Execute loads transcode profiles when they are
 * missing and turns each profile into a variant, using the static helpers to estimate bandwidth
 * and resolution. It sorts these variants by bandwidth, then appends a Source variant whose
 * bandwidth sourceBandwidth takes from the stream module's server status.
 */
#include "modules/playlist/build_master_playlist.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "modules/playlist/lines.h"
#include "modules/playlist/module.h"
#include "modules/stream/module.h"

namespace vekplane::modules::playlist {
namespace {

constexpr int64_t kDefaultBandwidth = 6000000;
// The longest a master playlist waits for a fresh media-server status; a
// slower MediaMTX gets the last snapshot (or the default) meanwhile.
constexpr std::chrono::milliseconds kStatusWait{1000};

struct variant {
  int64_t bandwidth = 0;
  std::string resolution;
  std::string name;
  std::string uri;
};

// Rounds x / 2 half away from zero and doubles it: the nearest even number.
int64_t even(double x) {
  // Example: x = 1281.0 gives 640.5, rounded away from zero to 641, then 1282. A half above
  // INT64_MAX / 2 would overflow when doubled, so it caps at INT64_MAX - 1, the largest even
  // value.
  int64_t half = roundSaturated(x / 2);
  return half > INT64_MAX / 2 ? INT64_MAX - 1 : half * 2;
}

}  // namespace

int64_t BuildMasterPlaylistQuery::profileBandwidth(const models::TranscodeProfile& profile) {
  if (profile.VideoBitrateKbps <= 0) return kDefaultBandwidth;
  double kbps = static_cast<double>(profile.VideoBitrateKbps) + static_cast<double>(profile.AudioBitrateKbps);
  // Example: 2000 video + 128 audio kbit/s gives 2128 x 1000 x 1.1 = 2340800.
  return roundSaturated(kbps * 1000 * 1.1);
}

std::string BuildMasterPlaylistQuery::profileResolution(const models::TranscodeProfile& profile) {
  int64_t w = std::max<int64_t>(profile.WidthInt(), 0);
  int64_t h = std::max<int64_t>(profile.HeightInt(), 0);
  if (w > 0 && h > 0) return std::to_string(w) + "x" + std::to_string(h);
  // Example: height 720 alone gives 16 x 720 / 9 = 1280, so "1280x720". Below, 0.0625 is 1/16, so
  // width 1280 alone gives 720.
  if (h > 0) return std::to_string(even(16 * static_cast<double>(h) / 9)) + "x" + std::to_string(h);
  if (w > 0) return std::to_string(w) + "x" + std::to_string(even(9 * static_cast<double>(w) * 0.0625));
  return "";
}

int64_t BuildMasterPlaylistQuery::sourceBandwidth(const models::Channel& channel) const {
  std::optional<stream::ServerStatusData> status = m_->Stream->GetServerStatus.Within(kStatusWait);
  if (!status) return kDefaultBandwidth;
  int64_t kbps = status->Path(channel.ViewerPathName()).InboundKbps;
  if (kbps <= 0) return kDefaultBandwidth;
  // Example: an inbound 3500 kbit/s gives 3500 x 1000 x 1.2 = 4200000.
  return roundSaturated(static_cast<double>(kbps) * 1000 * 1.2);
}

Result<std::string> BuildMasterPlaylistQuery::Execute(models::Channel channel) const {
  // channel is taken by value, so loading profiles fills only this copy.
  if (!channel.ProfilesLoaded) {
    VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, std::span(&channel, 1)));
  }
  std::vector<variant> variants;
  for (const models::TranscodeProfile& p : channel.TranscodeProfiles) {
    variants.push_back({profileBandwidth(p), profileResolution(p), p.Name,
                        "../" + channel.Slug + "_" + p.Suffix + "/main_stream.m3u8"});
  }
  // stable_sort keeps profiles of equal bandwidth in the order they were loaded.
  std::stable_sort(variants.begin(), variants.end(),
                   [](const variant& a, const variant& b) { return a.bandwidth < b.bandwidth; });
  std::string viewer = channel.ViewerPathName();
  // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path becomes the leaf.
  std::string leaf = viewer.substr(viewer.rfind('/') + 1);
  // Source is appended after sorting, so it ends the list whatever its bandwidth.
  variants.push_back({sourceBandwidth(channel), "", "Source", "../" + leaf + "/main_stream.m3u8"});

  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const variant& v : variants) {
    out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(v.bandwidth);
    if (!v.resolution.empty()) out += ",RESOLUTION=" + v.resolution;
    out += "," + attribute("NAME", v.name) + "\n";
    out += v.uri + "\n";
  }
  return out;
}

}  // namespace vekplane::modules::playlist
