/*
 * Checks each listed switch through the caller's Lookup and builds one warning line for each set
 * value its kind does not accept. SwitchWarnings walks kSwitches in table order, skips empty
 * values, asks Understood whether the value fits the kind, and otherwise names the accepted forms
 * and the reading the value falls back to.
 */
#include "config/switches.h"

#include <string_view>

#include "base/text.h"

namespace vekplane::config {

namespace {

// kOnlyOneIsOn and kOnlyZeroIsOff both accept only an exact "0" or "1"; here they differ only in
// the warning's wording and fallback reading.
enum class Kind { kBoolean, kOnlyOneIsOn, kOnlyZeroIsOff };

struct Switch {
  const char* name;
  Kind kind;
};

constexpr Switch kSwitches[] = {
    {"APP_DEBUG", Kind::kBoolean},
    {"DB_FOREIGN_KEYS", Kind::kBoolean},
    {"SESSION_SECURE_COOKIE", Kind::kBoolean},
    {"SESSION_HTTP_ONLY", Kind::kBoolean},
    {"STANDALONE", Kind::kOnlyOneIsOn},
    {"SKIP_BOOT", Kind::kOnlyOneIsOn},
    {"NO_MEDIAMTX", Kind::kOnlyOneIsOn},
    {"HTTPS_ENABLED", Kind::kOnlyOneIsOn},
    {"MEDIAMTX_AUTO_INSTALL", Kind::kOnlyZeroIsOff},
    {"FFMPEG_AUTO_INSTALL", Kind::kOnlyZeroIsOff},
};

bool Understood(Kind kind, std::string_view value) {
  if (kind != Kind::kBoolean) return value == "0" || value == "1";
  // Only booleans tolerate blanks and letter case: " On " trims and lowers to "on" and passes.
  const std::string v = base::ToLowerASCII(base::TrimSpace(value));
  for (std::string_view form : {"1", "true", "on", "yes", "0", "false", "off", "no"}) {
    if (v == form) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SwitchWarnings(const Lookup& lookup) {
  std::vector<std::string> lines;
  for (const Switch& s : kSwitches) {
    const std::string value = lookup(s.name);
    // An empty value counts as unset, so it never warns.
    if (value.empty() || Understood(s.kind, value)) continue;
    std::string_view takes, read_as;
    switch (s.kind) {
      case Kind::kBoolean:
        takes = "it takes 1, true, on or yes for on and 0, false, off or no for off";
        read_as = "off";
        break;
      case Kind::kOnlyOneIsOn:
        takes = "it takes 1 for on or 0 for off";
        read_as = "off";
        break;
      case Kind::kOnlyZeroIsOff:
        takes = "it takes 0 for off or 1 for on";
        read_as = "on";
        break;
    }
    lines.push_back("warning: " + std::string(s.name) + "=" + base::Quote(value) + " is not understood (" +
                    std::string(takes) + "); read as " + std::string(read_as));
  }
  return lines;
}

}  // namespace vekplane::config
