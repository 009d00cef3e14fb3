/*
 * Builds the ffmpeg command lines for a channel as lists of pieces joined by joinNonEmpty, so any
 * piece that comes out empty adds no stray blank. VudidURL puts the binary, the common flags, the
 * input flags chosen by the source's scheme and the raw SourceArgs before "-i", then copies the
 * stream as MPEG-TS to the SRT publish URL. Transcode reads the ingest path back over RTSP. With a
 * watermark, the image becomes input 1, and watermarkFilterGraph splits the marked picture into
 * labels [v0]..[vN]: [v0] feeds watermarkedMainOutput and [vk] feeds the k-th renditionOutput.
 * Without one, each rendition maps input 0 directly. Every part reads the configuration through
 * config::Get when it is built.
 */
#include "modules/stream/support/ffmpeg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/crypto.h"
#include "base/text.h"
#include "config/config.h"
#include "enums/enums.h"
#include "modules/stream/support/source_url.h"

namespace vekplane::modules::stream::support {

namespace {

std::string sha1Hex(std::string_view s, size_t digits) {
  std::string out = base::Sha1Hex(s);
  // The hash is cut to the first `digits` hexadecimal characters, capped at its full length: 8 for
  // WatermarkVersion and 12 for the watermark URL's v parameter.
  out.resize(std::min(digits, out.size()));
  return out;
}

// A binary path that a word splitter passes through unchanged when bare.
bool safeBare(std::string_view s) {
  // An empty binary setting is quoted as '' so that it still forms a word.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("_./:@%+=-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string trimmed(const std::optional<std::string>& s) {
  // An absent or blank setting becomes "", which joinNonEmpty drops.
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

// The shortest decimal of percent / 100 ("80" gives "0.8", "100" gives "1").
std::string fraction(int64_t percent) {
  return base::FormatFloatPositional(static_cast<double>(percent) / 100.0);
}

}  // namespace

std::string shellQuote(std::string_view s) {
  // For example, a'b becomes 'a'\''b': the quote closes, an escaped quote follows, and the quote
  // reopens.
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

std::string joinNonEmpty(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string schemeOf(std::string_view url) {
  const size_t sep = url.find("://");
  // sep > 0 keeps text such as "://x", which has no scheme before the separator, away from the
  // fast path; such text goes to the URL parser instead.
  if (sep != std::string_view::npos && sep > 0) return std::string(url.substr(0, sep));
  std::optional<ParsedURL> parsed = parseURL(url);
  return parsed ? parsed->Scheme : "";
}

std::string WatermarkVersion(std::string_view text) { return sha1Hex(text, 8); }

std::string FfmpegCommandBuilder::binary() const {
  const std::string bin = config::Get()->Stream.Ffmpeg.Binary;
  return safeBare(bin) ? bin : shellQuote(bin);
}

std::string FfmpegCommandBuilder::commonFlags() const {
  return "-hide_banner -nostdin -loglevel " + shellQuote(config::Get()->Stream.Ffmpeg.LogLevel);
}

std::string FfmpegCommandBuilder::inputFlagsFor(std::string_view url) const {
  // The scheme is lowered so that "RTSP" or "Http" still match. Any other scheme gets "", so no
  // input flags are added.
  const std::string scheme = base::ToLowerASCII(schemeOf(url));
  if (scheme == "rtp" || scheme == "udp") return "-fflags +genpts";
  if (scheme == "http" || scheme == "https") {
    return "-reconnect 1 -reconnect_streamed 1 -reconnect_delay_max 5";
  }
  if (scheme == "rtsp" || scheme == "rtsps") return "-rtsp_transport tcp";
  return "";
}

std::string FfmpegCommandBuilder::internalRtspURL(std::string_view path) const {
  return config::Get()->Stream.MediaMtx.InternalRtspURL + "/" + std::string(path);
}

std::string FfmpegCommandBuilder::internalSrtPublishURL(std::string_view path) const {
  // The path goes in unquoted; VudidURL quotes the whole URL.
  return config::Get()->Stream.MediaMtx.InternalSrtURL + "?streamid=publish:" +
         std::string(path) + "&pkt_size=1316";
}

std::string FfmpegCommandBuilder::VudidURL(const models::Channel& channel,
                                           std::string_view source,
                                           std::string_view path) const {
  // ffmpeg matches protocol names case-sensitively, so "RTSP://" is written
  // as "rtsp://" (schemes themselves are case-insensitive).
  return joinNonEmpty({
      binary(),
      commonFlags(),
      inputFlagsFor(source),
      trimmed(channel.SourceArgs),
      "-i " + shellQuote(lowerScheme(source)),
      "-c copy",
      "-f mpegts",
      shellQuote(internalSrtPublishURL(path)),
  });
}

std::string FfmpegCommandBuilder::Vudid(const models::Channel& channel) const {
  return VudidURL(channel, channel.ActiveSourceURLString(), channel.PathName());
}

std::string FfmpegCommandBuilder::Transcode(
    const models::Channel& channel, const std::vector<models::TranscodeProfile>& profiles) const {
  // The ingest path is input 0; in the watermark case the image is input 1, which is why the
  // filter graph reads [1:v].
  std::vector<std::string> parts = {
      binary(),
      commonFlags(),
      "-rtsp_transport tcp",
      "-i " + shellQuote(internalRtspURL(channel.PathName())),
  };
  if (channel.HasWatermark()) {
    parts.push_back("-i " + shellQuote(watermarkURL(channel)));
    parts.push_back("-filter_complex " + shellQuote(watermarkFilterGraph(channel, profiles)));
    parts.push_back(watermarkedMainOutput(channel));
    // Profile k-1 takes label [vk], because [v0] belongs to the watermarked main output. With 2
    // profiles, for example, the renditions read [v1] and [v2].
    for (size_t k = 1; k <= profiles.size(); ++k) {
      parts.push_back(renditionOutput(channel, profiles[k - 1], fmt::format("[v{}]", k)));
    }
  } else {
    for (const models::TranscodeProfile& p : profiles) {
      parts.push_back(renditionOutput(channel, p, ""));
    }
  }
  return joinNonEmpty(parts);
}

std::string FfmpegCommandBuilder::renditionOutput(const models::Channel& channel,
                                                  const models::TranscodeProfile& profile,
                                                  std::string_view label) const {
  const bool labelled = !label.empty();
  std::vector<std::string> parts;
  // The trailing "?" makes the audio map optional, so an input without audio does not stop the
  // output.
  parts.push_back(labelled ? "-map " + std::string(label) + " -map 0:a:0?"
                           : "-map 0:v:0 -map 0:a:0?");

  const enums::VideoCodec codec = profile.VideoCodecEnum();
  // Copy is kept only for an output read straight from input 0.
  if (codec == enums::VideoCodec::kCopy && !labelled) {
    parts.push_back("-c:v copy");
  } else {
    // A filtered picture cannot be copied, so a copy profile under the
    // watermark is encoded.
    const std::string_view encoder =
        codec == enums::VideoCodec::kCopy ? "libx264" : enums::FfmpegEncoder(codec);
    parts.push_back("-c:v " + std::string(encoder));
    parts.push_back("-preset " + shellQuote(profile.Preset));
    const int64_t b = profile.VideoBitrateKbps;
    // With b = 3000 this gives -b:v 3000k -maxrate 3300k -bufsize 6000k.
    parts.push_back(fmt::format("-b:v {}k -maxrate {}k -bufsize {}k", b,
                                std::llround(1.1 * static_cast<double>(b)), 2 * b));
    // A labelled output has already been scaled inside the filter graph, so "-vf" is added only to
    // unlabelled outputs.
    if (!labelled) {
      if (std::string scale = scaleFilter(profile); !scale.empty()) {
        parts.push_back("-vf " + shellQuote(scale));
      }
    }
    const int64_t fps = profile.FpsInt();
    if (fps != 0) parts.push_back(fmt::format("-r {}", fps));
    // An fps of 0 means unset: no "-r" is added, and the keyframe interval assumes 25. So 30 fps
    // gives -g 60 -keyint_min 30, and an unset rate gives 50 and 25, the same as the watermarked
    // main output.
    const int64_t f = fps != 0 ? fps : 25;
    parts.push_back(fmt::format("-g {} -keyint_min {} -sc_threshold 0", 2 * f, f));
    parts.push_back("-pix_fmt yuv420p");
  }

  const enums::AudioCodec audio = profile.AudioCodecEnum();
  if (audio == enums::AudioCodec::kCopy) {
    parts.push_back("-c:a copy");
  } else {
    parts.push_back(fmt::format("-c:a {} -b:a {}k -ac 2", enums::FfmpegEncoder(audio),
                                profile.AudioBitrateKbps));
  }
  // ExtraArgs sit after the codec settings and before "-f", so they apply to this output only.
  parts.push_back(trimmed(profile.ExtraArgs));
  parts.push_back("-f rtsp -rtsp_transport tcp");
  // Each profile publishes to its own rendition path of the channel.
  parts.push_back(shellQuote(internalRtspURL(channel.RenditionPathName(profile))));
  return joinNonEmpty(parts);
}

namespace {

// libx264 and libx265 refuse odd dimensions in yuv420p (chroma is halved),
// and one refusal ends the shared process of every output: an odd size goes
// one pixel down.
int64_t evenDimension(int64_t v) {
  // 1081 becomes 1080 and 1 becomes 2; 0 and negative values are left as they are, and scaleFilter
  // treats them as unset.
  if (v <= 0 || v % 2 == 0) return v;
  return v == 1 ? 2 : v - 1;
}

}  // namespace

std::string FfmpegCommandBuilder::scaleFilter(const models::TranscodeProfile& profile) const {
  const int64_t w = evenDimension(profile.WidthInt());
  const int64_t h = evenDimension(profile.HeightInt());
  if (w > 0 && h > 0) return fmt::format("scale={}:{}", w, h);
  // A -2 lets ffmpeg derive the other dimension from the aspect ratio and keep it even; a height
  // of 720 alone gives scale=-2:720.
  if (h > 0) return fmt::format("scale=-2:{}", h);
  if (w > 0) return fmt::format("scale={}:-2", w);
  return "";
}

std::string FfmpegCommandBuilder::watermarkURL(const models::Channel& channel) const {
  // The v parameter comes from the watermark path's hash, so a different image path yields a
  // different URL.
  return fmt::format("{}/api/internal/watermark/{}?v={}",
                     config::Get()->Stream.MediaMtx.AppInternalURL, channel.ID,
                     sha1Hex(channel.WatermarkPathString(), 12));
}

std::string FfmpegCommandBuilder::watermarkFilterGraph(
    const models::Channel& channel, const std::vector<models::TranscodeProfile>& profiles) const {
  std::vector<std::string> filters;
  // An opacity of 50 gives aa=0.5, which multiplies the image's alpha. The clamp keeps the value
  // between 0.01 and 1.
  const int64_t opacity = std::clamp<int64_t>(channel.WatermarkOpacity, 1, 100);
  filters.push_back("[1:v]format=rgba,colorchannelmixer=aa=" + fraction(opacity) + "[wm0]");
  const std::string position =
      enums::OverlayExpression(channel.WatermarkPositionEnum(), channel.WatermarkMargin);
  const int64_t width = std::clamp<int64_t>(channel.WatermarkWidthPercent, 0, 100);
  // A width of 0 overlays the image at its own size. Otherwise scale2ref sizes it to that fraction
  // of the video's width, and the height follows from the image's aspect ratio.
  if (width > 0) {
    filters.push_back("[wm0][0:v]scale2ref=w='iw*" + fraction(width) +
                      "':h='ow/mdar'[wm][base]");
    filters.push_back("[base][wm]overlay=" + position + "[marked]");
  } else {
    filters.push_back("[0:v][wm0]overlay=" + position + "[marked]");
  }
  // There is one more branch than there are profiles: with 2 profiles this is split=3[v0][v1][v2].
  std::string split = fmt::format("[marked]split={}", profiles.size() + 1);
  for (size_t k = 0; k <= profiles.size(); ++k) split += fmt::format("[v{}]", k);
  filters.push_back(split);
  for (size_t k = 1; k <= profiles.size(); ++k) {
    // A rendition's scaling happens on its own branch, so renditionOutput skips "-vf" for labelled
    // outputs.
    if (std::string scale = scaleFilter(profiles[k - 1]); !scale.empty()) {
      filters.push_back(fmt::format("[v{}]{}[v{}]", k, scale, k));
    }
  }
  return base::Join(filters, ";");
}

std::string FfmpegCommandBuilder::watermarkedMainOutput(const models::Channel& channel) const {
  // The main output uses libx264 at the configured CRF, capped by the configured maxrate, with a
  // buffer twice that rate. Its keyframe interval is fixed at 50 and 25.
  const config::WatermarkConfig wm = config::Get()->Stream.Watermark;
  return joinNonEmpty({
      "-map [v0] -map 0:a:0?",
      fmt::format("-c:v libx264 -preset {} -crf {} -maxrate {}k -bufsize {}k",
                  shellQuote(wm.Preset), wm.CRF, wm.MaxrateKbps, 2 * wm.MaxrateKbps),
      "-g 50 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p",
      "-c:a copy",
      "-f rtsp -rtsp_transport tcp",
      shellQuote(internalRtspURL(channel.WatermarkPathName())),
  });
}

}  // namespace vekplane::modules::stream::support
