#ifndef VEKPLANE_MODULES_PLAYLIST_BUILD_PLAYLIST_H_
#define VEKPLANE_MODULES_PLAYLIST_BUILD_PLAYLIST_H_

// BuildPlaylistQuery writes the M3U channel list of one access token (or,
// without a token, of the public channels): the header naming the guide,
// then per reached channel its best HLS entry followed by one entry per
// transcode profile, highest video bitrate first.
//
//   #EXTM3U url-tvg="https://tv.example/epg/t0k.xml" x-tvg-url="https://tv.example/epg/t0k.xml"
//   #EXTINF:-1 tvg-id="news" tvg-name="News" group-title="Info",News
//   https://tv.example/live/t0k/news/master.m3u8
//   #EXTINF:-1 tvg-id="news" tvg-name="News (HD)" group-title="Info",News (HD)
//   https://tv.example/live/t0k/news_hd/index.m3u8
//
// Two statements whatever the number of channels: the reached channels and
// all their profiles. Holds only a pointer to its Module; any thread.

#include <string>
#include <string_view>

#include "base/result.h"
#include "models/access_token.h"
#include "models/channel.h"

namespace vekplane::modules::playlist {

class Module;

class BuildPlaylistQuery {
 public:
  explicit BuildPlaylistQuery(Module* m) : m_(m) {}

  // `token` may be null (public channels, no token segment in the URLs).
  Result<std::string> Execute(const models::AccessToken* token) const;

  // The two lines of one entry: "#EXTINF:-1 " with tvg-id, tvg-name, and
  // tvg-logo and group-title when not empty, "," and the title; then the URL.
  static std::string entry(const models::Channel& channel, std::string_view title, std::string_view url);

 private:
  Module* m_;
};

}  // namespace vekplane::modules::playlist

#endif  // VEKPLANE_MODULES_PLAYLIST_BUILD_PLAYLIST_H_
