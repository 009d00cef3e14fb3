/*
 * Builds the inputs of the transcode-profile use cases from validated request input. Create fills
 * every field and uses defaults for the absent ones. Update records only the keys present, into an
 * Attrs whose column order comes from the sequence of calls here, not from the input. List trims
 * the search text and keeps the page size at least 1.
 */
#include "modules/transcodeprofile/data.h"

#include <string_view>


namespace vekplane::modules::transcodeprofile {

namespace {

std::optional<int64_t> optionalInt(const httpx::Validated& v, std::string_view key) {
  if (!v.IsSet(key) || v.IsEmptyString(key)) return std::nullopt;
  return v.Int(key);
}

// Blank text such as "   " trims to empty and reads as none, so extra_args made only of spaces is
// stored as NULL.
std::optional<std::string> optionalTrimmed(const httpx::Validated& v, std::string_view key) {
  if (!v.IsSet(key)) return std::nullopt;
  std::string s = v.Trimmed(key);
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

models::Attrs CreateTranscodeProfileData::ToAttrs() const {
  models::Attrs a;
  a.Set("name", Name)
      .Set("suffix", Suffix)
      .Set("video_codec", VideoCodec)
      .Set("width", Width)
      .Set("height", Height)
      .Set("video_bitrate_kbps", VideoBitrateKbps)
      .Set("fps", Fps)
      .Set("preset", Preset)
      .Set("audio_codec", AudioCodec)
      .Set("audio_bitrate_kbps", AudioBitrateKbps)
      .Set("extra_args", ExtraArgs);
  return a;
}

CreateTranscodeProfileData CreateTranscodeProfileDataFromAdmin(const httpx::Validated& v) {
  CreateTranscodeProfileData d;
  d.Name = v.String("name");
  d.Suffix = v.String("suffix");
  d.VideoCodec = v.IntOr("video_codec", 2);
  d.VideoBitrateKbps = v.IntOr("video_bitrate_kbps", 2000);
  d.Preset = v.StringOr("preset", "veryfast");
  d.AudioCodec = v.IntOr("audio_codec", 2);
  d.AudioBitrateKbps = v.IntOr("audio_bitrate_kbps", 128);
  if (v.IsSet("width")) d.Width = v.Int("width");
  if (v.IsSet("height")) d.Height = v.Int("height");
  if (v.IsSet("fps")) d.Fps = v.Int("fps");
  d.ExtraArgs = optionalTrimmed(v, "extra_args");
  return d;
}

UpdateTranscodeProfileData UpdateTranscodeProfileDataFromArray(const httpx::Validated& v) {
  UpdateTranscodeProfileData d;
  auto text = [&](const char* key) {
    if (v.Has(key)) d.attrs.Set(key, v.String(key));
  };
  // Codecs and bitrates are skipped rather than nulled when they are null or an empty string; for
  // example, video_codec null and audio_bitrate_kbps "" both write nothing.
  auto required = [&](const char* key) {
    if (v.IsSet(key) && !v.IsEmptyString(key)) d.attrs.Set(key, v.Int(key));
  };
  // A width, height or fps that is present but null or empty writes NULL, unlike the codecs.
  auto nullable = [&](const char* key) {
    if (v.Has(key)) d.attrs.Set(key, optionalInt(v, key));
  };
  text("name");
  text("suffix");
  required("video_codec");
  nullable("width");
  nullable("height");
  required("video_bitrate_kbps");
  nullable("fps");
  text("preset");
  required("audio_codec");
  required("audio_bitrate_kbps");
  if (v.Has("extra_args")) d.attrs.Set("extra_args", optionalTrimmed(v, "extra_args"));
  return d;
}

TranscodeProfileListData TranscodeProfileListDataFromAdmin(const httpx::Validated& v,
                                                           int64_t page) {
  TranscodeProfileListData d;
  d.Search = v.Trimmed("search");
  d.PerPage = v.IntOr("per_page", 15);
  // A zero or negative per_page becomes 1; for example, per_page 0 gives PerPage 1.
  if (d.PerPage <= 0) d.PerPage = 1;
  d.Page = page;
  return d;
}

}  // namespace vekplane::modules::transcodeprofile
