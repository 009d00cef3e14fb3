/*
 * Writes a one-segment VOD playlist for a slate. It uses the slate's configured duration when that
 * is at least 1, and 10 seconds otherwise.
 */
#include "modules/playlist/build_slate_playlist.h"

#include "config/config.h"

namespace vekplane::modules::playlist {

Result<std::string> BuildSlatePlaylistQuery::Execute(std::string_view slate) const {
  int64_t d = 10;
  std::shared_ptr<const config::Config> c = config::Get();
  if (auto it = c->Stream.Slates.find(slate); it != c->Stream.Slates.end() && it->second.Duration >= 1) {
    d = it->second.Duration;
  }
  std::string s = std::to_string(d);
  // The same duration fills TARGETDURATION and EXTINF: a duration of 4 gives "TARGETDURATION:4"
  // and "#EXTINF:4.000,".
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:" + s +
         "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY\n#EXTINF:" + s + ".000,\nslate.ts\n#EXT-X-ENDLIST\n";
}

}  // namespace vekplane::modules::playlist
