#ifndef VEKPLANE_MODELS_TRANSCODE_PROFILE_H_
#define VEKPLANE_MODELS_TRANSCODE_PROFILE_H_

// TranscodeProfile is one row of `transcode_profiles`: an output rendition a
// channel can carry besides its source (video codec, size, bitrate, frame
// rate and preset; audio codec and bitrate; the suffix naming the
// rendition's media-server path). Below it: its row reader and the queries
// of the table. Channels and profiles are linked through
// `channel_transcode_profile`; the channel side of that link (and
// ChannelsOfProfile, which returns channels) lives in channel.h.
//
// Queries take the query set first and run through its executor:
//
//   VEK_TRY(auto page, models::ListTranscodeProfiles(q, "72", 1, 15));
//
// Records are plain values owned by their reader; the queries keep no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "enums/enums.h"
#include "models/attrs.h"
#include "models/models.h"
#include "models/page.h"

namespace vekplane::models {

struct TranscodeProfile {
  int64_t ID = 0;
  std::string Name;
  std::string Suffix;  // unique, appended to the channel's paths after "_"
  int64_t VideoCodec = 0;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  int64_t VideoBitrateKbps = 0;
  std::optional<int64_t> Fps;
  std::string Preset;
  int64_t AudioCodec = 0;
  int64_t AudioBitrateKbps = 0;
  std::optional<std::string> ExtraArgs;
  std::optional<Time> DeletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Linked channels without `deleted_at`; present only when the query
  // computed the `channels_count` column.
  std::optional<int64_t> ChannelsCount;

  // The stored codecs as they are: a value outside the list is kept.
  enums::VideoCodec VideoCodecEnum() const { return static_cast<enums::VideoCodec>(VideoCodec); }
  enums::AudioCodec AudioCodecEnum() const { return static_cast<enums::AudioCodec>(AudioCodec); }
  // The optional value, or 0 when absent.
  int64_t WidthInt() const { return Width.value_or(0); }
  int64_t HeightInt() const { return Height.value_or(0); }
  int64_t FpsInt() const { return Fps.value_or(0); }
  // ExtraArgs, or "" when absent.
  std::string ExtraArgsString() const { return ExtraArgs.value_or(""); }
};

// Reads the columns by name with the tolerant converters. Extra columns
// (a link alias) are ignored; ChannelsCount is set only when the row has a
// `channels_count` column.
TranscodeProfile transcodeProfileFromRow(const dbx::Row& row);

// Non-deleted profiles, searched in name and suffix, highest video bitrate
// first, each with ChannelsCount.
Result<Page<TranscodeProfile>> ListTranscodeProfiles(const Q& q, std::string_view search,
                                                     int64_t page, int64_t perPage);
// With ChannelsCount; none when missing or deleted.
Result<std::optional<TranscodeProfile>> FindTranscodeProfile(const Q& q, int64_t id);
// Without ChannelsCount; none when missing or deleted.
Result<std::optional<TranscodeProfile>> FindTranscodeProfilePlain(const Q& q, int64_t id);
// Inserts with timestamps (attrs is extended in place), then reads the row
// back with FindTranscodeProfilePlain.
Result<std::optional<TranscodeProfile>> CreateTranscodeProfile(const Q& q, Attrs& attrs);
Error UpdateTranscodeProfile(const Q& q, int64_t id, Attrs& attrs);
// Hard delete.
Error ForceDeleteTranscodeProfile(const Q& q, int64_t id);
// Removes the profile's channel links; run with ForceDeleteTranscodeProfile
// in one transaction, links first.
Error DetachTranscodeProfileChannels(const Q& q, int64_t id);
// A non-deleted profile has exactly this suffix (case-sensitive).
Result<bool> TranscodeProfileSuffixExists(const Q& q, std::string_view suffix);
// Some non-deleted profile exists.
Result<bool> TranscodeProfilesExist(const Q& q);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_TRANSCODE_PROFILE_H_
