#ifndef VEKPLANE_MODULES_PLAYLIST_MODULE_H_
#define VEKPLANE_MODULES_PLAYLIST_MODULE_H_

// Module is the playlist domain: the four texts viewers' players fetch (the
// M3U channel list, a channel's HLS master playlist, its recordings
// playlist, the slate playlist), one query each. Who may have a text is
// the viewer endpoint's decision, not this module's. Every playlist is
// UTF-8 lines ended by a line feed, the last one included.
//
//   std::unique_ptr<playlist::Module> m = playlist::New(app, stream);
//   VEK_TRY(std::string m3u, m->BuildPlaylist.Execute(&token));
//
// Built once by the kernel; not copyable or movable (the queries point at
// it). Holds no state of its own; any thread.

#include <memory>

#include "app/app.h"
#include "modules/playlist/build_master_playlist.h"
#include "modules/playlist/build_playlist.h"
#include "modules/playlist/build_slate_playlist.h"
#include "modules/playlist/build_vod_playlist.h"

namespace vekplane::modules::stream {
class Module;
}

namespace vekplane::modules::playlist {

class Module {
 public:
  Module(app::App* app, stream::Module* stream);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  stream::Module* Stream;
  BuildMasterPlaylistQuery BuildMasterPlaylist;
  BuildPlaylistQuery BuildPlaylist;
  BuildSlatePlaylistQuery BuildSlatePlaylist;
  BuildVodPlaylistQuery BuildVodPlaylist;
};

std::unique_ptr<Module> New(app::App* app, stream::Module* stream);

}  // namespace vekplane::modules::playlist

#endif  // VEKPLANE_MODULES_PLAYLIST_MODULE_H_
