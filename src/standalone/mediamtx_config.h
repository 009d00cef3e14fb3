#ifndef VEKPLANE_STANDALONE_MEDIAMTX_CONFIG_H_
#define VEKPLANE_STANDALONE_MEDIAMTX_CONFIG_H_

// mediamtx.yml, the media server's configuration file in standalone mode.
// The first start writes the built-in template; later starts patch only the
// lines that follow the system's own settings (the hook's port, the gateway
// secret, the public WebRTC host), so an operator's other edits survive.
//
// The file holds the gateway secret: it is written owner-only (0600) by a
// temporary file renamed over the old one, so MediaMTX never reads half a
// file and falls back to defaults that listen on every interface.
//
// Format of a patch: every line (split at "\n") that a pattern matches as a
// whole is replaced by the new line, literally; nothing is added, nothing
// else is touched. Patching twice gives what patching once gives.
//
// Not safe against concurrent writers of the same file.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vekplane::standalone {

// What the lines follow.
struct MediaMtxSettings {
  std::string Port;        // the HTTP port the hook calls (may be empty)
  std::string Secret;      // the gateway secret
  std::string Recordings;  // the recordings folder
  std::string PublicHost;  // announced WebRTC host; empty or "localhost": none
};

// The built-in template.
std::string MediaMtxTemplate();

// Checks the settings before anything is written: a value holding a control
// character, or a public host that is not a host name or IP literal, could
// add settings of its own to the file.
Error CheckMediaMtxSettings(const MediaMtxSettings& s);

// The three line replacements (secret, hook, WebRTC host) applied to an
// existing file's text.
std::string PatchMediaMtxConfig(std::string_view text, const MediaMtxSettings& s);

// The file of a first start: the template with every line set.
std::string NewMediaMtxConfig(const MediaMtxSettings& s);

// Writes or patches base/mediamtx.yml and returns its path. The public host
// is STREAM_PUBLIC_HOST. An unchanged file is not rewritten (only made
// owner-only); an unreadable one counts as missing. The recordings folder is
// created (0755) on a first start, ignoring failure.
Result<std::string> WriteMediaMtxConfig(const std::string& base, const std::string& port,
                                        const std::string& secret, const std::string& recordings);

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_MEDIAMTX_CONFIG_H_
