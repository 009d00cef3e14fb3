#ifndef VEKPLANE_MODULES_STREAM_SUPPORT_FFMPEG_H_
#define VEKPLANE_MODULES_STREAM_SUPPORT_FFMPEG_H_

// FfmpegCommandBuilder writes the ffmpeg command lines that MediaMTX runs for
// a channel: the relay that pulls a source and publishes it into MediaMTX
// over SRT (a path's init command), and the transcode that reads the ingest
// back over RTSP, optionally overlays the watermark, and publishes the
// watermarked output and one rendition per profile over RTSP (the ingest
// path's online command). The system never runs ffmpeg itself.
//
// Each command is one line for a POSIX shell-style word splitter (MediaMTX
// splits it without a shell): every variable text inserted is single-quoted
// ("'" becomes '\''), except a binary that is safe bare, the numbers, the
// filter-graph labels, and the operator's SourceArgs and ExtraArgs, which
// are inserted raw (trimmed) because they are meant as further arguments.
//
//   FfmpegCommandBuilder ffmpeg;
//   std::string relay = ffmpeg.Vudid(channel);
//   std::string transcode = ffmpeg.Transcode(channel, channel.TranscodeProfiles);
//
// Stateless: every call reads the configuration afresh through config::Get;
// safe from any number of threads. No operation fails.

#include <string>
#include <string_view>
#include <vector>

#include "models/channel.h"
#include "models/transcode_profile.h"

namespace vekplane::modules::stream::support {

class FfmpegCommandBuilder {
 public:
  // The relay of the channel's active source into its ingest path.
  std::string Vudid(const models::Channel& channel) const;
  // The relay of any source URL into any path (the failover probe uses the
  // primary URL and the probe path).
  std::string VudidURL(const models::Channel& channel, std::string_view source,
                       std::string_view path) const;
  // The transcode of the ingest path into the watermarked output (when the
  // channel HasWatermark) and one rendition per profile, in list order.
  std::string Transcode(const models::Channel& channel,
                        const std::vector<models::TranscodeProfile>& profiles) const;

 private:
  std::string binary() const;
  std::string commonFlags() const;
  std::string inputFlagsFor(std::string_view url) const;
  std::string internalRtspURL(std::string_view path) const;
  std::string internalSrtPublishURL(std::string_view path) const;
  // `label` is "" for an output read straight from input 0.
  std::string renditionOutput(const models::Channel& channel,
                              const models::TranscodeProfile& profile,
                              std::string_view label) const;
  std::string scaleFilter(const models::TranscodeProfile& profile) const;
  std::string watermarkURL(const models::Channel& channel) const;
  std::string watermarkFilterGraph(const models::Channel& channel,
                                   const std::vector<models::TranscodeProfile>& profiles) const;
  std::string watermarkedMainOutput(const models::Channel& channel) const;
};

// The short version tag of a watermark image path: the first 8 lower-case
// hexadecimal digits of its SHA-1.
std::string WatermarkVersion(std::string_view text);

// The non-empty texts, in order, joined with one blank.
std::string joinNonEmpty(const std::vector<std::string>& parts);

// The text before the first "://" when that occurs after the first
// character (as written, not lower-cased); otherwise the lower-cased scheme
// a URL parser reads; "" when there is none or the text does not parse.
std::string schemeOf(std::string_view url);

// The text single-quoted for a POSIX shell-style splitter: "'" + the text
// with every "'" written as '\'' + "'".
std::string shellQuote(std::string_view s);

}  // namespace vekplane::modules::stream::support

#endif  // VEKPLANE_MODULES_STREAM_SUPPORT_FFMPEG_H_
