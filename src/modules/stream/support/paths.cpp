/*
 * Turns one channel record into the MediaMTX paths it needs, each with its configuration. Build
 * assembles the ingest from sourceConfig and recordConfig, then an optional failover probe from
 * probeConfig, then publisher-fed outputs that share the channel's recording keys. For both the
 * ingest and the probe, UsesFfmpegVudid (backed by isNativeSource) decides whether MediaMTX pulls
 * the URL itself or an ffmpeg relay that MediaMTX starts publishes into the path.
 */
#include "modules/stream/support/paths.h"

#include <set>

#include "base/text.h"
#include "modules/stream/support/source_url.h"

namespace vekplane::modules::stream::support {

namespace {

// Built once on first use; the lookup is exact, so the caller lower-cases the scheme first.
const std::set<std::string, std::less<>>& nativeSchemes() {
  static const std::set<std::string, std::less<>> kSchemes = {
      "rtsp", "rtsps", "rtmp", "rtmps", "srt", "udp", "whep", "wheps"};
  return kSchemes;
}

// Keys of `from` overwrite same-named keys of `into`; other keys of `into` stay.
void merge(Map& into, const Map& from) {
  for (const auto& [k, v] : from) into.insert_or_assign(k, v);
}

}  // namespace

bool isNativeSource(std::string_view url) {
  const std::string scheme = base::ToLowerASCII(schemeOf(url));
  if (nativeSchemes().contains(scheme)) return true;
  if (scheme == "http" || scheme == "https") {
    std::optional<ParsedURL> parsed = parseURL(url);
    // Only the parsed, percent-decoded path is tested, so ".m3u8" in a query does not count,
    // "%2Em3u8" does, and an http URL that fails to parse is not native.
    return parsed && base::ToLowerASCII(parsed->Path).ends_with(".m3u8");
  }
  return false;
}

bool PathConfigBuilder::UsesFfmpegVudid(const models::Channel& channel,
                                        std::optional<std::string_view> url) const {
  if (channel.IsPush()) return false;
  // Pull mode 2 never relays and 3 always does; any other mode value falls through to the URL
  // test.
  if (channel.PullMode == 2) return false;
  if (channel.PullMode == 3) return true;
  // A given URL, even an empty one, replaces the active source URL in the decision.
  const std::string source = url ? std::string(*url) : channel.ActiveSourceURLString();
  return !isNativeSource(source);
}

Map PathConfigBuilder::recordConfig(const models::Channel& channel) const {
  if (!channel.DvrEnabled) return Map{{"record", Value(false)}};
  // Zero or negative retention becomes one hour: 72 gives "72h", while 0 or -5 give "1h".
  const int64_t hours = channel.DvrRetentionHours > 0 ? channel.DvrRetentionHours : 1;
  return Map{{"record", Value(true)}, {"recordDeleteAfter", Value(std::to_string(hours) + "h")}};
}

// A URL that MediaMTX pulls itself is written with a lower-case scheme:
// MediaMTX refuses "RTSP://" and the like, and one refused path would stop
// the synchronisation of every later channel.
Map PathConfigBuilder::sourceConfig(const models::Channel& channel) const {
  if (channel.IsPush()) return Map{{"source", Value("publisher")}};
  if (UsesFfmpegVudid(channel)) {
    return Map{{"source", Value("publisher")},
               {"runOnInit", Value(Ffmpeg.Vudid(channel))},
               {"runOnInitRestart", Value(true)}};
  }
  return Map{{"source", Value(lowerScheme(channel.ActiveSourceURLString()))},
             {"sourceOnDemand", Value(channel.OnDemand)}};
}

Map PathConfigBuilder::probeConfig(const models::Channel& channel) const {
  // The probe watches the primary URL while the ingest runs on the backup; a missing primary
  // becomes an empty text.
  const std::string primary = channel.SourceURL.value_or("");
  Map config;
  if (UsesFfmpegVudid(channel, primary)) {
    config = Map{{"source", Value("publisher")},
                 {"runOnInit", Value(Ffmpeg.VudidURL(channel, primary, channel.ProbePathName()))},
                 {"runOnInitRestart", Value(true)}};
  } else {
    config = Map{{"source", Value(lowerScheme(primary))}, {"sourceOnDemand", Value(false)}};
  }
  // The probe is never recorded, whatever the channel's DVR setting.
  config.insert_or_assign("record", Value(false));
  return config;
}

std::vector<NamedPathConfig> PathConfigBuilder::Build(const models::Channel& channel) const {
  const bool watermark = channel.HasWatermark();
  const std::vector<models::TranscodeProfile>& profiles = channel.TranscodeProfiles;
  const Map record = recordConfig(channel);
  std::vector<NamedPathConfig> out;

  // The watermarked output carries the recording of a watermarked channel,
  // so its ingest is never recorded.
  Map ingest = sourceConfig(channel);
  if (watermark) {
    ingest.insert_or_assign("record", Value(false));
  } else {
    merge(ingest, record);
  }
  // A transcode command, started when the ingest comes online, is attached only when there is a
  // watermark or at least one loaded profile.
  if (!profiles.empty() || watermark) {
    ingest.insert_or_assign("runOnOnline", Value(Ffmpeg.Transcode(channel, profiles)));
    ingest.insert_or_assign("runOnOnlineRestart", Value(true));
  }
  out.push_back({channel.PathName(), std::move(ingest)});

  if (!channel.IsPush() && channel.FailoverEnabled && channel.IsOnBackup()) {
    out.push_back({channel.ProbePathName(), probeConfig(channel)});
  }

  // Each call copies the recording keys into a fresh publisher configuration, so the watermarked
  // path and every rendition path record alike.
  auto published = [&record] {
    Map config{{"source", Value("publisher")}};
    merge(config, record);
    return config;
  };
  if (watermark) out.push_back({channel.WatermarkPathName(), published()});
  for (const models::TranscodeProfile& p : profiles) {
    out.push_back({channel.RenditionPathName(p), published()});
  }
  return out;
}

std::vector<std::string> PathConfigBuilder::PathNames(const models::Channel& channel) const {
  std::vector<std::string> names;
  // Runs the full Build only to take the names, so the order always matches Build.
  for (NamedPathConfig& p : Build(channel)) names.push_back(std::move(p.Name));
  return names;
}

}  // namespace vekplane::modules::stream::support
