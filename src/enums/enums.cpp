/*
 * Maps the stored enum values to what is shown or passed to the media pipeline: panel labels,
 * ffmpeg encoder names, overlay position expressions and status names. Every switch ends in a
 * `default` that returns the type's default member's text, so any value outside a type's list, 0
 * and negatives included, reads as that default.
 */
#include "enums/enums.h"

#include <fmt/format.h>

namespace vekplane::enums {

// Any value but kPull, out-of-range ones included, is labelled as push.
std::string_view Label(SourceType v) {
  return v == SourceType::kPull ? "Pull from URL" : "Push (RTMP / SRT / RTSP / WHIP)";
}

std::string_view Label(PullMode v) {
  switch (v) {
    case PullMode::kNative: return "MediaMTX native";
    case PullMode::kFfmpeg: return "FFmpeg relay";
    default: return "Auto";
  }
}

// Any value but kBackup reads as primary.
std::string_view Label(ActiveSource v) {
  return v == ActiveSource::kBackup ? "Backup" : "Primary";
}

std::string_view Label(WatermarkPosition v) {
  switch (v) {
    case WatermarkPosition::kTopLeft: return "Top left";
    case WatermarkPosition::kBottomLeft: return "Bottom left";
    case WatermarkPosition::kBottomRight: return "Bottom right";
    case WatermarkPosition::kCenter: return "Center";
    default: return "Top right";
  }
}

std::string_view Label(VideoCodec v) {
  switch (v) {
    case VideoCodec::kCopy: return "Copy (no transcode)";
    case VideoCodec::kH265: return "H.265 (libx265)";
    default: return "H.264 (libx264)";
  }
}

std::string_view Label(AudioCodec v) {
  switch (v) {
    case AudioCodec::kCopy: return "Copy (no transcode)";
    case AudioCodec::kOpus: return "Opus";
    default: return "AAC";
  }
}

std::string_view Label(EventLevel v) {
  switch (v) {
    case EventLevel::kOK: return "OK";
    case EventLevel::kWarn: return "WARN";
    case EventLevel::kError: return "ERROR";
    default: return "INFO";
  }
}

std::string_view Label(UpdateStatus v) {
  switch (v) {
    case UpdateStatus::kAccepted: return "Accepted \xC2\xB7 waiting for the updater";
    case UpdateStatus::kRejected: return "Rejected";
    case UpdateStatus::kApplied: return "Applied";
    case UpdateStatus::kFailed: return "Failed";
    default: return "Pending";
  }
}

// Each name is the ffmpeg encoder for that codec; "copy" copies the stream without transcoding.
std::string_view FfmpegEncoder(VideoCodec v) {
  switch (v) {
    case VideoCodec::kCopy: return "copy";
    case VideoCodec::kH265: return "libx265";
    default: return "libx264";
  }
}

std::string_view FfmpegEncoder(AudioCodec v) {
  switch (v) {
    case AudioCodec::kCopy: return "copy";
    case AudioCodec::kOpus: return "libopus";
    default: return "aac";
  }
}

// Example: kBottomRight with margin 24 gives "x=W-w-24:y=H-h-24".
std::string OverlayExpression(WatermarkPosition v, int64_t margin) {
  // The clamp is applied before formatting, so -8 prints as 0 rather than turning "W-w-8" into
  // "W-w--8".
  const int64_t m = margin < 0 ? 0 : margin;
  switch (v) {
    case WatermarkPosition::kTopLeft: return fmt::format("x={}:y={}", m, m);
    case WatermarkPosition::kBottomLeft: return fmt::format("x={}:y=H-h-{}", m, m);
    case WatermarkPosition::kBottomRight: return fmt::format("x=W-w-{}:y=H-h-{}", m, m);
    // Centring ignores the margin.
    case WatermarkPosition::kCenter: return "x=(W-w)/2:y=(H-h)/2";
    default: return fmt::format("x=W-w-{}:y={}", m, m);
  }
}

std::string_view Name(UpdateStatus v) {
  switch (v) {
    case UpdateStatus::kAccepted: return "accepted";
    case UpdateStatus::kRejected: return "rejected";
    case UpdateStatus::kApplied: return "applied";
    case UpdateStatus::kFailed: return "failed";
    default: return "pending";
  }
}

// Values outside the list also count as decided, even though Label and Name show them as pending.
bool IsDecided(UpdateStatus v) { return v != UpdateStatus::kPending; }

}  // namespace vekplane::enums
