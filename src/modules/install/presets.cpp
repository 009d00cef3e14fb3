/*
 * Keeps the preset table in one static vector and answers every query by scanning it in table
 * order. The queries list the rows or their keys, filter the preselected rows, or turn one key
 * into a transcode-profile input. A key matches only when it equals the row's key exactly.
 */
#include "modules/install/presets.h"

#include "enums/enums.h"

namespace vekplane::modules::install {

namespace {

// "\u00D7" is the multiplication sign, "\u00B7" the middle dot.
const std::vector<Preset>& rows() {
  // The function-local static is built once on first use, thread-safely, and lives until the
  // program ends, so find can return pointers into it.
  static const std::vector<Preset> kRows = {
      {"1080p", "1080p Full HD", "1920\u00D71080 \u00B7 4.5 Mb/s", 1080, 4500, 160, false},
      {"720p", "720p HD", "1280\u00D7720 \u00B7 2.5 Mb/s", 720, 2500, 128, true},
      {"480p", "480p SD", "854\u00D7480 \u00B7 1.2 Mb/s", 480, 1200, 96, true},
      {"360p", "360p", "640\u00D7360 \u00B7 700 kb/s", 360, 700, 96, true},
      {"240p", "240p", "426\u00D7240 \u00B7 350 kb/s", 240, 350, 64, false},
  };
  return kRows;
}

// This is a linear search. The first equal key wins, and nullptr is returned when none matches, so
// "720P" finds nothing.
const Preset* find(std::string_view key) {
  for (const Preset& p : rows())
    if (p.Key == key) return &p;
  return nullptr;
}

}  // namespace

std::vector<Preset> TranscodeProfilePresets::All() const { return rows(); }

std::vector<std::string> TranscodeProfilePresets::Keys() const {
  std::vector<std::string> out;
  for (const Preset& p : rows()) out.push_back(p.Key);
  return out;
}

std::vector<std::string> TranscodeProfilePresets::DefaultKeys() const {
  std::vector<std::string> out;
  for (const Preset& p : rows())
    if (p.Default) out.push_back(p.Key);
  return out;
}

bool TranscodeProfilePresets::Has(std::string_view key) const { return find(key) != nullptr; }

transcodeprofile::CreateTranscodeProfileData TranscodeProfilePresets::ToCreateData(
    std::string_view key) const {
  const Preset* p = find(key);
  // An unknown key returns a default input with zero codecs, zero bitrates and an empty encoder
  // preset instead of an error; Has tells the two cases apart beforehand.
  if (p == nullptr) {
    transcodeprofile::CreateTranscodeProfileData empty;
    empty.VideoCodec = 0;
    empty.VideoBitrateKbps = 0;
    empty.Preset.clear();
    empty.AudioCodec = 0;
    empty.AudioBitrateKbps = 0;
    return empty;
  }
  transcodeprofile::CreateTranscodeProfileData d;
  d.Name = p->Name;
  d.Suffix = p->Key;
  d.VideoCodec = static_cast<int64_t>(enums::VideoCodec::kH264);
  // Width and fps stay unset, so only the height is fixed. For example, "480p" gives height 480,
  // video 1200 kb/s and audio 96 kb/s.
  d.Width = std::nullopt;
  d.Height = p->Height;
  d.VideoBitrateKbps = p->VideoBitrateKbps;
  d.Fps = std::nullopt;
  d.Preset = "veryfast";
  d.AudioCodec = static_cast<int64_t>(enums::AudioCodec::kAAC);
  d.AudioBitrateKbps = p->AudioBitrateKbps;
  d.ExtraArgs = std::nullopt;
  return d;
}

}  // namespace vekplane::modules::install
