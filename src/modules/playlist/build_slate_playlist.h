#ifndef VEKPLANE_MODULES_PLAYLIST_BUILD_SLATE_PLAYLIST_H_
#define VEKPLANE_MODULES_PLAYLIST_BUILD_SLATE_PLAYLIST_H_

// BuildSlatePlaylistQuery writes the nine-line VOD playlist of a slate, the
// short clip ("slate.ts", served beside it) shown to a viewer who was
// turned away. The duration is the configured one of the named slate, or
// 10 s for a slate the configuration does not list or a duration below 1.
// Stateless; any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vekplane::modules::playlist {

class Module;

class BuildSlatePlaylistQuery {
 public:
  explicit BuildSlatePlaylistQuery(Module* m) : m_(m) {}

  // Never fails; the Result is the module's common shape.
  Result<std::string> Execute(std::string_view slate) const;

 private:
  [[maybe_unused]] Module* m_;
};

}  // namespace vekplane::modules::playlist

#endif  // VEKPLANE_MODULES_PLAYLIST_BUILD_SLATE_PLAYLIST_H_
