#ifndef VEKPLANE_MODULES_STREAM_SUPPORT_TESTSUPPORT_H_
#define VEKPLANE_MODULES_STREAM_SUPPORT_TESTSUPPORT_H_

// Test helpers (header-only; for the *_test.cpp files of this package): a
// configuration loaded from a fake environment for the life of a scope,
// record makers, and the word splitter MediaMTX applies to a command line
// (POSIX shell quoting without a shell: no expansion, no globbing).

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "models/channel.h"
#include "models/transcode_profile.h"

namespace vekplane::modules::stream::support::testsupport {

// While alive, the process configuration is Load of `env` over the
// defaults; the previous one comes back at the end of the scope.
class ScopedConfig {
 public:
  using Env = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  explicit ScopedConfig(Env entries = {}) : saved_(*config::Get()) {
    std::map<std::string, std::string, std::less<>> env;
    for (const auto& [k, v] : entries) env.emplace(k, v);
    config::Set(config::Load(
        [&env](std::string_view key) -> std::string {
          auto it = env.find(key);
          return it == env.end() ? "" : it->second;
        },
        "."));
  }
  ~ScopedConfig() { config::Set(saved_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

 private:
  const config::Config saved_;
};

// A push channel "news" with nothing else switched on.
inline models::Channel Channel(std::string slug = "news") {
  models::Channel c;
  c.ID = 42;
  c.Name = "News";
  c.Slug = std::move(slug);
  c.SourceType = 1;
  c.PullMode = 1;
  c.ActiveSource = 1;
  c.StreamKey = "key123";
  c.IsEnabled = true;
  c.WatermarkPosition = 2;
  c.WatermarkOpacity = 100;
  return c;
}

// A pull channel "news" from `url` in the given pull mode.
inline models::Channel PullChannel(std::string url, int64_t pullMode = 1) {
  models::Channel c = Channel();
  c.SourceType = 2;
  c.PullMode = pullMode;
  c.SourceURL = std::move(url);
  return c;
}

// An H.264/AAC profile: veryfast, 2500 kbit/s video, 128 kbit/s audio, no
// size and no frame rate.
inline models::TranscodeProfile Profile(std::string suffix) {
  models::TranscodeProfile p;
  p.Suffix = std::move(suffix);
  p.Name = p.Suffix;
  p.VideoCodec = 2;
  p.VideoBitrateKbps = 2500;
  p.Preset = "veryfast";
  p.AudioCodec = 2;
  p.AudioBitrateKbps = 128;
  return p;
}

inline void Load(models::Channel& c, std::vector<models::TranscodeProfile> profiles) {
  c.TranscodeProfiles = std::move(profiles);
  c.ProfilesLoaded = true;
}

// The words of a command line as a POSIX shell splits them: blanks, tabs
// and line breaks separate; '...' is literal; "..." is literal but for a
// backslash before $ ` " \ or a line break; outside quotes a backslash
// keeps the next character (a backslash-line break vanishes). None for an
// unterminated quote or a trailing backslash.
inline std::optional<std::vector<std::string>> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      if (s[i] == '\n') continue;
      word += s[i];
      inWord = true;
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word += s.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[++i] != '\n') word += s[i];
          continue;
        }
        word += s[i];
      }
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace vekplane::modules::stream::support::testsupport

#endif  // VEKPLANE_MODULES_STREAM_SUPPORT_TESTSUPPORT_H_
