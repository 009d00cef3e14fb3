#ifndef VEKPLANE_MODULES_TRANSCODEPROFILE_DATA_H_
#define VEKPLANE_MODULES_TRANSCODEPROFILE_DATA_H_

// The inputs of the transcode-profile use cases, made from validated
// request input (the rule tables have bounded every value already), and the
// columns they write. The column order of both the insert and the update is
// name, suffix, video_codec, width, height, video_bitrate_kbps, fps,
// preset, audio_codec, audio_bitrate_kbps, extra_args.
//
// Plain values; not safe for concurrent mutation.

#include <cstdint>
#include <optional>
#include <string>

#include "httpx/validated.h"
#include "models/attrs.h"

namespace vekplane::modules::transcodeprofile {

struct CreateTranscodeProfileData {
  std::string Name;
  std::string Suffix;
  int64_t VideoCodec = 2;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  int64_t VideoBitrateKbps = 2000;
  std::optional<int64_t> Fps;
  std::string Preset = "veryfast";
  int64_t AudioCodec = 2;
  int64_t AudioBitrateKbps = 128;
  std::optional<std::string> ExtraArgs;

  // The 11 columns in the order above, absent values as NULL; the insert
  // adds the timestamps. The first-run installation writes its presets
  // through this too.
  models::Attrs ToAttrs() const;
};

// The columns to write, only those that were sent.
struct UpdateTranscodeProfileData {
  models::Attrs attrs;

  models::Attrs ToFillable() const { return attrs; }
};

struct TranscodeProfileListData {
  std::string Search;
  int64_t PerPage = 15;
  int64_t Page = 1;
};

// Defaults for what is absent or null: video codec 2 at 2000 kbit/s,
// preset "veryfast", audio codec 2 at 128 kbit/s; width, height, fps and
// extra arguments NULL (extra arguments also when blank).
CreateTranscodeProfileData CreateTranscodeProfileDataFromAdmin(const httpx::Validated& v);
// Only the keys present: texts as they are; the codecs and bitrates only
// when they have a value (a null or empty one writes nothing, since those
// columns cannot be NULL); width, height, fps and extra_args NULL when null
// or empty.
UpdateTranscodeProfileData UpdateTranscodeProfileDataFromArray(const httpx::Validated& v);
// "search" trimmed, "per_page" (15 when absent, at least 1), the caller's
// page.
TranscodeProfileListData TranscodeProfileListDataFromAdmin(const httpx::Validated& v,
                                                           int64_t page);

}  // namespace vekplane::modules::transcodeprofile

#endif  // VEKPLANE_MODULES_TRANSCODEPROFILE_DATA_H_
