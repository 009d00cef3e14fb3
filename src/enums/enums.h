#ifndef VEKPLANE_ENUMS_ENUMS_H_
#define VEKPLANE_ENUMS_ENUMS_H_

// The small integer enumerations that table columns store, with the labels
// the panel and the APIs show and, where the media pipeline needs them, the
// ffmpeg encoder name or the overlay position. A stored value outside a
// type's list is not an error: every operation reads it as the type's
// default member (marked below). Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vekplane::enums {

enum class SourceType : int64_t {
  kPush = 1,  // default
  kPull = 2,
};

enum class PullMode : int64_t {
  kAuto = 1,  // default
  kNative = 2,
  kFfmpeg = 3,
};

enum class ActiveSource : int64_t {
  kPrimary = 1,  // default
  kBackup = 2,
};

enum class WatermarkPosition : int64_t {
  kTopLeft = 1,
  kTopRight = 2,  // default
  kBottomLeft = 3,
  kBottomRight = 4,
  kCenter = 5,
};

enum class VideoCodec : int64_t {
  kCopy = 1,
  kH264 = 2,  // default
  kH265 = 3,
};

enum class AudioCodec : int64_t {
  kCopy = 1,
  kAAC = 2,  // default
  kOpus = 3,
};

enum class EventLevel : int64_t {
  kInfo = 1,  // default
  kOK = 2,
  kWarn = 3,
  kError = 4,
};

enum class UpdateStatus : int64_t {
  kPending = 1,  // default
  kAccepted = 2,
  kRejected = 3,
  kApplied = 4,
  kFailed = 5,
};

// Display labels.
std::string_view Label(SourceType v);
std::string_view Label(PullMode v);
std::string_view Label(ActiveSource v);
std::string_view Label(WatermarkPosition v);
std::string_view Label(VideoCodec v);
std::string_view Label(AudioCodec v);
std::string_view Label(EventLevel v);
std::string_view Label(UpdateStatus v);

// The ffmpeg encoder name; "copy" copies the stream without transcoding.
std::string_view FfmpegEncoder(VideoCodec v);
std::string_view FfmpegEncoder(AudioCodec v);

// The position part of an ffmpeg overlay filter ("x=24:y=24"), W/H being the
// main video's size and w/h the watermark's. A negative margin counts as 0.
std::string OverlayExpression(WatermarkPosition v, int64_t margin);

// The lower-case machine name used in API answers and filters ("pending").
std::string_view Name(UpdateStatus v);
// True for every value but 1 (pending), values outside the list included.
bool IsDecided(UpdateStatus v);

}  // namespace vekplane::enums

#endif  // VEKPLANE_ENUMS_ENUMS_H_
