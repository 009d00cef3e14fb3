// The channel record of the API: Resources::Channel plus encoding
// (APIEscaping) of 1,000 channels, each with two profiles and a live
// status, against encoding the same objects built beforehand. Prints the
// best of several interleaved rounds as records per second and the ratio,
// so the cost of building the records shows beside the encoder's. Figures
// only.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/memory.h"
#include "config/config.h"
#include "http/resources/resources.h"
#include "httpx/json.h"
#include "modules/stream/attach_channel_status.h"
#include "modules/streamauth/support/tracker.h"

namespace {

using namespace vekplane;

// Each round builds and encodes kItems records; only the best time of the kRounds rounds is kept
// for each half.
constexpr int kItems = 1000;
constexpr int kRounds = 30;

models::TranscodeProfile Profile(int64_t id, std::string suffix, int64_t height) {
  models::TranscodeProfile p;
  p.ID = id;
  p.Name = suffix;
  // The name is copied from suffix before suffix is moved into Suffix; the other order would leave
  // Name with a moved-from string.
  p.Suffix = std::move(suffix);
  p.VideoCodec = 2;
  p.Height = height;
  p.VideoBitrateKbps = 2500;
  p.Preset = "veryfast";
  p.AudioCodec = 2;
  p.AudioBitrateKbps = 128;
  p.CreatedAt = Time::FromUnix(1767225600);
  p.UpdatedAt = Time::FromUnix(1767225601);
  return p;
}

// Even and odd channels differ in watermark fields and the viewer count runs 0 to 6, so the
// records are not all alike.
std::vector<models::Channel> Channels() {
  std::vector<models::Channel> out;
  for (int i = 0; i < kItems; ++i) {
    models::Channel c;
    c.ID = i + 1;
    c.Name = "Kanal " + std::to_string(i) + " Haber & Spor";
    c.Slug = "kanal-" + std::to_string(i);
    c.SourceType = 2;
    c.SourceURL = "rtsp://cam.example/stream/" + std::to_string(i);
    c.BackupSourceURL = "https://backup.example/" + std::to_string(i) + ".m3u8";
    c.FailoverEnabled = true;
    c.PullMode = 1;
    c.ActiveSource = 1;
    c.StreamKey = "key" + std::to_string(i);
    c.IsEnabled = true;
    c.WatermarkEnabled = i % 2 == 0;
    if (i % 2 == 0) c.WatermarkPath = "watermarks/" + std::to_string(i) + ".png";
    c.WatermarkPosition = 2;
    c.GroupTitle = "News";
    c.CreatedAt = Time::FromUnix(1767225600 + i);
    c.UpdatedAt = Time::FromUnix(1767225600 + i);
    c.TranscodeProfiles = {Profile(1, "720p", 720), Profile(2, "360p", 360)};
    c.ProfilesLoaded = true;
    modules::stream::ChannelStatusData s;
    s.ServerReachable = true;
    s.Online = true;
    s.Available = true;
    s.IngestOnline = true;
    s.SourceType = "rtspSource";
    s.Viewers = i % 7;
    s.Tracks = {"H264", "MPEG-4 Audio"};
    s.Renditions = Obj({"720p", Obj({"online", true, "readers", 1, "inbound_kbps", 2500}), "360p",
                        Obj({"online", true, "readers", 0, "inbound_kbps", 800})});
    c.LiveStatus = s;
    out.push_back(std::move(c));
  }
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  // With these thresholds, buffers of up to 256 MiB come from the heap and freed memory is kept,
  // so each round reuses memory instead of paying for fresh pages.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // The copy is changed and set back before any record is built, so every round, the prebuilt list
  // included, sees the same settings.
  config::Config c = *config::Get();
  c.Stream.PublicURL = "https://tv.example";
  c.Stream.PublicHost = "media.example";
  config::Set(c);

  cache::Memory cache;
  modules::streamauth::support::ViewerSessionTracker tracker(&cache);
  http::resources::Resources res{&tracker, {}};
  const std::vector<models::Channel> channels = Channels();
  List prebuilt;
  // The prebuilt list is made outside the timed loop, so the second half of each round times only
  // the encoder.
  for (const models::Channel& ch : channels) prebuilt.emplace_back(res.Channel(ch));
  const Value prebuiltList(prebuilt);

  double bestBuild = 1e9, bestEncode = 1e9;
  size_t bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Both halves run in the same round, one after the other, so both see the same load on the
    // machine.
    auto t0 = std::chrono::steady_clock::now();
    List items;
    items.reserve(channels.size());
    for (const models::Channel& ch : channels) items.emplace_back(res.Channel(ch));
    std::string a = httpx::Encode(Value(std::move(items)), httpx::APIEscaping);
    auto t1 = std::chrono::steady_clock::now();
    std::string b = httpx::Encode(prebuiltList, httpx::APIEscaping);
    auto t2 = std::chrono::steady_clock::now();
    bestBuild = std::min(bestBuild, Seconds(t1 - t0));
    bestEncode = std::min(bestEncode, Seconds(t2 - t1));
    // Keeps both results in use; equal lengths give a.size(), for example 1,234,567, and any
    // mismatch shows as one byte more.
    bytes = a.size() + (a.size() == b.size() ? 0 : 1);  // the same text either way
  }
  std::printf("channel records, %d channels with 2 profiles and a status, %d rounds, %zu bytes\n",
              kItems, kRounds, bytes);
  // Rates are kItems divided by the best seconds: a best of 0.05 s gives 20,000 records/s.
  std::printf("  Resources::Channel + encode  %10.0f records/s\n", kItems / bestBuild);
  std::printf("  encode prebuilt objects      %10.0f records/s\n", kItems / bestEncode);
  // Above 1 is the share taken by building: 0.05 s against 0.02 s prints 2.50x.
  std::printf("  ratio (build+encode / encode) %.2fx\n", bestBuild / bestEncode);
  return 0;
}
