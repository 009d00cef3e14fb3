/*
 * Writes the M3U channel list for a token. Execute fetches the channels the token reaches along
 * with their profiles, then writes a header naming the XMLTV guide URL twice. After that come one
 * best-quality entry per channel and one entry per profile, each formatted by entry.
 */
#include "modules/playlist/build_playlist.h"

#include <vector>

#include "models/reach.h"
#include "modules/playlist/lines.h"
#include "modules/playlist/module.h"
#include "modules/stream/module.h"

namespace vekplane::modules::playlist {

std::string BuildPlaylistQuery::entry(const models::Channel& channel, std::string_view title,
                                      std::string_view url) {
  std::string out = "#EXTINF:-1 " + attribute("tvg-id", channel.GuideID()) + " " + attribute("tvg-name", title);
  // A missing logo or group and an empty one are both left out, never written as an empty
  // attribute.
  if (channel.LogoURL && !channel.LogoURL->empty()) out += " " + attribute("tvg-logo", *channel.LogoURL);
  if (channel.GroupTitle && !channel.GroupTitle->empty()) {
    out += " " + attribute("group-title", *channel.GroupTitle);
  }
  out += ",";
  // The display title keeps its quotes and only has line breaks replaced, while inside attributes
  // quotes are dropped.
  out += oneLine(title);
  out += "\n";
  out += url;
  out += "\n";
  return out;
}

Result<std::string> BuildPlaylistQuery::Execute(const models::AccessToken* token) const {
  VEK_TRY(std::vector<models::Channel> channels, models::ChannelsReachedBy(m_->App->Q, token));
  VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, channels));

  const stream::support::ChannelUrlBuilder& urls = m_->Stream->Urls;
  // A null token becomes empty token text for the URL builder.
  std::string text = token ? token->Token : std::string();
  std::string guide = urls.Xmltv(text);
  std::string out = "#EXTM3U url-tvg=\"" + guide + "\" x-tvg-url=\"" + guide + "\"\n";
  for (const models::Channel& c : channels) {
    out += entry(c, c.Name, urls.HlsBest(c, text));
    for (const models::TranscodeProfile& p : c.TranscodeProfiles) {
      out += entry(c, c.Name + " (" + p.Name + ")", urls.Hls(c, text, &p));
    }
  }
  return out;
}

}  // namespace vekplane::modules::playlist
