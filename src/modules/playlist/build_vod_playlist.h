#ifndef VEKPLANE_MODULES_PLAYLIST_BUILD_VOD_PLAYLIST_H_
#define VEKPLANE_MODULES_PLAYLIST_BUILD_VOD_PLAYLIST_H_

// BuildVodPlaylistQuery writes the M3U of a channel's recordings, newest
// first, each entry fetching one recording from the DVR "get" URL:
//
//   #EXTM3U
//   #EXTINF:60 tvg-name="News — 2026-03-01 10:00" group-title="VOD",News — 2026-03-01 10:00
//   https://tv.example/dvr/t0k/news/get?start=2026-03-01T10%3A00%3A00%2B02%3A00&duration=60&format=mp4
//
// Starts keep the offset the playback server wrote; durations are rounded
// up to whole seconds. Holds only a pointer to its Module; any thread.

#include <string>
#include <string_view>

#include "base/result.h"
#include "models/channel.h"

namespace vekplane::modules::playlist {

class Module;

class BuildVodPlaylistQuery {
 public:
  explicit BuildVodPlaylistQuery(Module* m) : m_(m) {}

  // `token` is "" for none. A failing recordings list is returned.
  Result<std::string> Execute(const models::Channel& channel, std::string_view token) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::playlist

#endif  // VEKPLANE_MODULES_PLAYLIST_BUILD_VOD_PLAYLIST_H_
