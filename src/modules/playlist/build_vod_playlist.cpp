/*
 * Lists a channel's recordings as an M3U. Each entry gets a title built from the channel name and
 * start time, a duration rounded up to whole seconds, and a DVR get URL carrying the escaped start
 * and that duration.
 */
#include "modules/playlist/build_vod_playlist.h"

#include <vector>

#include "modules/playlist/lines.h"
#include "modules/playlist/module.h"
#include "modules/stream/module.h"

namespace vekplane::modules::playlist {

Result<std::string> BuildVodPlaylistQuery::Execute(const models::Channel& channel, std::string_view token) const {
  VEK_TRY(std::vector<services::Recording> recordings,
          m_->Stream->ListRecordings.Execute(channel, stream::RecordingListData{}));
  std::string base = m_->Stream->Urls.DvrGet(channel, token);
  std::string group = channel.GroupTitle && !channel.GroupTitle->empty() ? *channel.GroupTitle + " VOD" : "VOD";
  std::string logo = channel.LogoURL.value_or("");

  std::string out = "#EXTM3U\n";
  // Iterating from the back writes the entries in reverse of the order ListRecordings returns.
  for (auto it = recordings.rbegin(); it != recordings.rend(); ++it) {
    RecordingStart start = parseRecordingStart(it->Start);
    // Rounding up makes the requested span cover the recording: 59.2 s becomes 60. The same string
    // is used in both EXTINF and the URL, so the two agree.
    std::string duration = std::to_string(ceilSaturated(it->Duration));
    std::string title = oneLine(channel.Name) + " \xE2\x80\x94 " + start.Title();
    out += "#EXTINF:" + duration + " " + attribute("tvg-name", title);
    if (!logo.empty()) out += " " + attribute("tvg-logo", logo);
    out += " " + attribute("group-title", group) + "," + title + "\n";
    out += base + "?start=" + rfc3986(start.Param()) + "&duration=" + duration + "&format=mp4\n";
  }
  return out;
}

}  // namespace vekplane::modules::playlist
