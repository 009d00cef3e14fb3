#ifndef VEKPLANE_MODULES_INSTALL_PRESETS_H_
#define VEKPLANE_MODULES_INSTALL_PRESETS_H_

// The built-in transcode profiles offered by the first-run installation:
//
//   Key    Name             Label                  Height  Video  Audio  Default
//   1080p  "1080p Full HD"  "1920×1080 · 4.5 Mb/s"  1080   4500   160    no
//   720p   "720p HD"        "1280×720 · 2.5 Mb/s"    720   2500   128    yes
//   480p   "480p SD"        "854×480 · 1.2 Mb/s"     480   1200    96    yes
//   360p   "360p"           "640×360 · 700 kb/s"     360    700    96    yes
//   240p   "240p"           "426×240 · 350 kb/s"     240    350    64    no
//
// (× is U+00D7, · is U+00B7.) A preset becomes an H.264/AAC profile with the
// key as its suffix and the encoder preset "veryfast". Immutable; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/transcodeprofile/data.h"

namespace vekplane::modules::install {

struct Preset {
  std::string Key;
  std::string Name;
  std::string Label;
  int64_t Height = 0;
  int64_t VideoBitrateKbps = 0;
  int64_t AudioBitrateKbps = 0;
  bool Default = false;  // preselected on the installation form
};

class TranscodeProfilePresets {
 public:
  // A copy of the five rows, in table order.
  std::vector<Preset> All() const;
  // The keys in table order (the allowed values of the form's "profiles").
  std::vector<std::string> Keys() const;
  // The keys preselected on the form, in table order.
  std::vector<std::string> DefaultKeys() const;
  // Whether `key` names a preset.
  bool Has(std::string_view key) const;
  // The profile input of a preset; an empty input for an unknown key.
  transcodeprofile::CreateTranscodeProfileData ToCreateData(std::string_view key) const;
};

}  // namespace vekplane::modules::install

#endif  // VEKPLANE_MODULES_INSTALL_PRESETS_H_
