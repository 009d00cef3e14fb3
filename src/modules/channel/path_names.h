#ifndef VEKPLANE_MODULES_CHANNEL_PATH_NAMES_H_
#define VEKPLANE_MODULES_CHANNEL_PATH_NAMES_H_

// Resolving a MediaMTX path name (without the path prefix) back to the
// channel that owns it: its ingest "slug", its watermarked output
// "slug_wm" while the watermark is active, or a rendition "slug_suffix" of
// a linked transcode profile. Slugs hold no "_" and suffixes are never
// "wm", so the last "_" splits a name unambiguously; probe paths are never
// resolved. Disabled channels resolve like any other: the callers decide.
//
// The query holds only a pointer to its Module; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/channel.h"
#include "models/transcode_profile.h"

namespace vekplane::modules::channel {

class Module;

struct ResolvedPathData {
  models::Channel Channel;  // with its transcode profiles loaded
  std::optional<models::TranscodeProfile> Profile;  // the rendition's, else none
  bool IsIngest = false;

  // The path that serves what was asked for: the rendition's path with a
  // profile, else the channel's viewer path (the watermarked output while
  // the watermark is active, so an ingest request reads the overlay).
  std::string PathName() const;
  // The raw ingest of a channel whose viewers may only see the watermarked
  // output.
  bool IsProtectedIngest() const;
};

class ResolvePathNameQuery {
 public:
  explicit ResolvePathNameQuery(Module* m) : m_(m) {}
  // None without error when nothing matches; only database errors are
  // errors. At most two slug lookups.
  Result<std::optional<ResolvedPathData>> Execute(std::string_view leaf) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_PATH_NAMES_H_
