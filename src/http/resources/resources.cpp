/*
 * Builds the JSON objects that describe each kind of record, reading only the record, the URL
 * builder and the session tracker. Channel is the largest: it writes its own fields, then nests
 * ChannelUrls, then a TranscodeProfile object per loaded profile, then ChannelStatus when a live
 * status is attached. EpgProgrammes maps EpgProgramme over a list using one clock reading.
 * Optional sub-lists and counts follow one rule: a key is absent when its data was not loaded and
 * present, even as [] or 0, when it was.
 */
#include "http/resources/resources.h"

#include <any>
#include <string>

#include "enums/enums.h"
#include "httpx/json.h"
#include "modules/stream/attach_channel_status.h"
#include "modules/stream/support/ffmpeg.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"

namespace vekplane::http::resources {

namespace {

using httpx::Timestamp;

constexpr std::string_view kTokenPlaceholder = "{token}";

// Treats an empty string like an absent one, so a channel whose watermark path is "" counts as
// having no image.
bool nonEmpty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

}  // namespace

Object Resources::AccessToken(const models::AccessToken& line) const {
  Object o;
  o.Set("id", line.ID);
  o.Set("name", line.Name);
  o.Set("token", line.Token);
  o.Set("is_active", line.IsActive);
  o.Set("is_usable", line.IsUsable());
  o.Set("expires_at", Timestamp(line.ExpiresAt));
  o.Set("max_sessions", line.MaxSessions);
  o.Set("active_sessions", Tracker != nullptr ? Tracker->CountForToken(line.ID) : int64_t{0});
  o.Set("notes", line.Notes);
  // An unloaded line omits both keys. A loaded line with no bouquets writes [] and [], and the two
  // lists stay parallel, entry i of the ids matching entry i of the names.
  if (line.BouquetsLoaded) {
    List ids;
    List names;
    ids.reserve(line.Bouquets.size());
    names.reserve(line.Bouquets.size());
    for (const models::Bouquet& b : line.Bouquets) {
      ids.emplace_back(b.ID);
      names.emplace_back(b.Name);
    }
    o.Set("bouquet_ids", std::move(ids));
    o.Set("bouquet_names", std::move(names));
  }
  o.Set("last_used_at", Timestamp(line.LastUsedAt));
  o.Set("playlist_url", Urls.PublicURL() + "/playlist/" + line.Token + ".m3u");
  o.Set("xmltv_url", Urls.Xmltv(line.Token));
  o.Set("created_at", Timestamp(line.CreatedAt));
  o.Set("updated_at", Timestamp(line.UpdatedAt));
  return o;
}

Object Resources::Bouquet(const models::Bouquet& bouquet) const {
  Object o;
  o.Set("id", bouquet.ID);
  o.Set("name", bouquet.Name);
  o.Set("description", bouquet.Description);
  o.Set("sort_order", bouquet.SortOrder);
  // The key is written whenever the count is set, including a count of 0.
  if (bouquet.ChannelsCount) o.Set("channels_count", *bouquet.ChannelsCount);
  if (bouquet.AccessTokensCount) o.Set("access_tokens_count", *bouquet.AccessTokensCount);
  if (bouquet.ChannelsLoaded) {
    List ids;
    ids.reserve(bouquet.Channels.size());
    for (const models::Channel& c : bouquet.Channels) ids.emplace_back(c.ID);
    o.Set("channel_ids", std::move(ids));
  }
  o.Set("created_at", Timestamp(bouquet.CreatedAt));
  o.Set("updated_at", Timestamp(bouquet.UpdatedAt));
  return o;
}

Object Resources::Channel(const models::Channel& ch) const {
  Object o;
  // Room for the 41 fixed keys plus transcode_profiles and status; raise it when keys are added.
  o.Reserve(43);
  o.Set("id", ch.ID);
  o.Set("name", ch.Name);
  o.Set("slug", ch.Slug);
  o.Set("path_name", ch.PathName());
  o.Set("source_type", ch.SourceType);
  o.Set("source_type_text", enums::Label(ch.SourceTypeEnum()));
  o.Set("source_url", ch.SourceURL);
  o.Set("pull_mode", ch.PullMode);
  o.Set("pull_mode_text", enums::Label(ch.PullModeEnum()));
  o.Set("source_args", ch.SourceArgs);
  o.Set("backup_source_url", ch.BackupSourceURL);
  o.Set("failover_enabled", ch.FailoverEnabled);
  // Derived from the channel rather than copied from the flag. The tests show a push channel with
  // failover enabled and a backup URL still reads false.
  o.Set("failover_active", ch.HasFailover());
  o.Set("active_source", ch.ActiveSource);
  o.Set("active_source_text", enums::Label(ch.ActiveSourceEnum()));
  // The tests show a channel on its backup with an empty backup URL falls back to the primary URL,
  // while active_source_text still says Backup.
  o.Set("active_source_url", ch.ActiveSourceURL());
  // Timestamp truncates to microseconds: .1234567 is written as .123456, and an absent time is
  // written as null.
  o.Set("source_failed_since", Timestamp(ch.SourceFailedSince));
  o.Set("source_switched_at", Timestamp(ch.SourceSwitchedAt));
  o.Set("stream_key", ch.StreamKey);
  o.Set("is_enabled", ch.IsEnabled);
  o.Set("is_public", ch.IsPublic);
  o.Set("on_demand", ch.OnDemand);
  o.Set("dvr_enabled", ch.DvrEnabled);
  o.Set("dvr_retention_hours", ch.DvrRetentionHours);
  o.Set("watermark_enabled", ch.WatermarkEnabled);
  // watermark_active needs both the flag and an image, while has_watermark_image ignores the flag.
  // Enabled without an image reads false/false; an image with the flag off reads true/false.
  o.Set("watermark_active", ch.HasWatermark());
  const bool image = nonEmpty(ch.WatermarkPath);
  o.Set("has_watermark_image", image);
  o.Set("watermark_position", ch.WatermarkPosition);
  o.Set("watermark_position_text", enums::Label(ch.WatermarkPositionEnum()));
  o.Set("watermark_margin", ch.WatermarkMargin);
  o.Set("watermark_width_percent", ch.WatermarkWidthPercent);
  o.Set("watermark_opacity", ch.WatermarkOpacity);
  // The version is read only when an image path exists; otherwise null. Both branches are wrapped
  // in Value so the conditional has a single type.
  o.Set("watermark_version",
        image ? Value(modules::stream::support::WatermarkVersion(*ch.WatermarkPath)) : Value());
  // The tests show this path gains "_wm" only when the watermark is active (live/news_wm) and
  // otherwise equals path_name (live/a). The play URLs use this path, while the publish URLs use
  // path_name.
  o.Set("viewer_path_name", ch.ViewerPathName());
  o.Set("group_title", ch.GroupTitle);
  o.Set("logo_url", ch.LogoURL);
  o.Set("epg_id", ch.EpgID);
  o.Set("sort_order", ch.SortOrder);
  o.Set("created_at", Timestamp(ch.CreatedAt));
  o.Set("updated_at", Timestamp(ch.UpdatedAt));
  o.Set("urls", ChannelUrls(ch));
  if (ch.ProfilesLoaded) {
    List profiles;
    profiles.reserve(ch.TranscodeProfiles.size());
    for (const models::TranscodeProfile& p : ch.TranscodeProfiles) profiles.emplace_back(TranscodeProfile(p));
    o.Set("transcode_profiles", std::move(profiles));
  }
  // The pointer form of any_cast returns null when LiveStatus is empty or holds another type, so
  // status appears only for a ChannelStatusData and, being set last, is the final key.
  if (const auto* s = std::any_cast<modules::stream::ChannelStatusData>(&ch.LiveStatus)) {
    o.Set("status", ChannelStatus(*s));
  }
  return o;
}

Object Resources::ChannelUrls(const models::Channel& ch) const {
  Object o;
  o.Reserve(14);
  // An empty token gives the tokenless URL, and the placeholder gives the token form. The DVR and
  // play URLs are written only with the placeholder, and the publish URLs take the stream key
  // rather than a token.
  o.Set("hls", Urls.Hls(ch, ""));
  o.Set("hls_with_token", Urls.Hls(ch, kTokenPlaceholder));
  o.Set("hls_master", Urls.HlsMaster(ch, ""));
  o.Set("hls_master_with_token", Urls.HlsMaster(ch, kTokenPlaceholder));
  o.Set("vod_playlist", Urls.VodPlaylist(ch, ""));
  o.Set("vod_playlist_with_token", Urls.VodPlaylist(ch, kTokenPlaceholder));
  o.Set("dvr_list", Urls.DvrList(ch, kTokenPlaceholder));
  o.Set("dvr_get", Urls.DvrGet(ch, kTokenPlaceholder));
  o.Set("rtmp_publish", Urls.RtmpPublish(ch));
  o.Set("rtsp_publish", Urls.RtspPublish(ch));
  o.Set("srt_publish", Urls.SrtPublish(ch));
  o.Set("whip_publish", Urls.WhipPublish(ch));
  o.Set("rtsp_play", Urls.RtspPlay(ch, kTokenPlaceholder));
  o.Set("srt_play", Urls.SrtPlay(ch, kTokenPlaceholder));
  return o;
}

Object Resources::ChannelStatus(const modules::stream::ChannelStatusData& s) const {
  Object o;
  o.Reserve(11);
  o.Set("server_reachable", s.ServerReachable);
  o.Set("online", s.Online);
  o.Set("available", s.Available);
  o.Set("ingest_online", s.IngestOnline);
  o.Set("online_since", s.OnlineSince);
  o.Set("source_type", s.SourceType);
  o.Set("viewers", s.Viewers);
  o.Set("inbound_kbps", s.InboundKbps);
  o.Set("outbound_kbps", s.OutboundKbps);
  // The track names are copied into a List so they encode as a JSON array.
  o.Set("tracks", Value(List(s.Tracks.begin(), s.Tracks.end())));
  o.Set("renditions", s.Renditions);
  return o;
}

Object Resources::EpgProgramme(const models::EpgProgramme& p, Time now) const {
  Object o;
  o.Set("id", p.ID);
  o.Set("title", p.Title);
  o.Set("description", p.Description);
  o.Set("category", p.Category);
  o.Set("starts_at", Timestamp(p.StartsAt));
  o.Set("ends_at", Timestamp(p.EndsAt));
  // Both sides are cut to whole seconds. With now at 12:00:00.700, a programme starting at
  // 12:00:00.100 is not yet "now", since 12:00:00 < 12:00:00 fails. A programme spanning
  // 11:59:59.999 to 12:00:01 is "now".
  const int64_t n = now.Unix();
  o.Set("is_now", p.StartsAt.Unix() < n && n < p.EndsAt.Unix());
  return o;
}

List Resources::EpgProgrammes(const std::vector<models::EpgProgramme>& programmes, Time now) const {
  List out;
  out.reserve(programmes.size());
  // Every programme is judged against the same now, so a list never shows two adjacent programmes
  // both current because the clock moved mid-list.
  for (const models::EpgProgramme& p : programmes) out.emplace_back(EpgProgramme(p, now));
  return out;
}

Object Resources::EpgSource(const models::EpgSource& s) const {
  Object o;
  o.Set("id", s.ID);
  o.Set("name", s.Name);
  o.Set("url", s.URL);
  o.Set("is_enabled", s.IsEnabled);
  o.Set("last_imported_at", Timestamp(s.LastImportedAt));
  o.Set("last_error", s.LastError);
  o.Set("programmes_count", s.ProgrammesCount);
  o.Set("channels_matched", s.ChannelsMatched);
  o.Set("created_at", Timestamp(s.CreatedAt));
  o.Set("updated_at", Timestamp(s.UpdatedAt));
  return o;
}

Object Resources::RecordingSegment(const services::Recording& r) const {
  Object o;
  o.Set("start", r.Start);
  o.Set("duration", r.Duration);
  return o;
}

Object Resources::TranscodeProfile(const models::TranscodeProfile& p) const {
  Object o;
  // Seventeen keys, counting the optional channels_count.
  o.Reserve(17);
  o.Set("id", p.ID);
  o.Set("name", p.Name);
  o.Set("suffix", p.Suffix);
  o.Set("video_codec", p.VideoCodec);
  // The tests show codec 0 reads "H.264 (libx264)" and audio codec 0 reads "AAC", the labels of
  // codecs 2, while the stored number is written unchanged.
  o.Set("video_codec_text", enums::Label(p.VideoCodecEnum()));
  o.Set("width", p.Width);
  o.Set("height", p.Height);
  o.Set("video_bitrate_kbps", p.VideoBitrateKbps);
  o.Set("fps", p.Fps);
  o.Set("preset", p.Preset);
  o.Set("audio_codec", p.AudioCodec);
  o.Set("audio_codec_text", enums::Label(p.AudioCodecEnum()));
  o.Set("audio_bitrate_kbps", p.AudioBitrateKbps);
  o.Set("extra_args", p.ExtraArgs);
  if (p.ChannelsCount) o.Set("channels_count", *p.ChannelsCount);
  o.Set("created_at", Timestamp(p.CreatedAt));
  o.Set("updated_at", Timestamp(p.UpdatedAt));
  return o;
}

Object Resources::User(const models::User& user, const models::User* me) const {
  Object o;
  o.Set("id", user.ID);
  o.Set("name", user.Name);
  o.Set("email", user.Email);
  if (user.TokensCount) o.Set("tokens_count", *user.TokensCount);
  // Is compares against `me`; the tests show a null `me` gives false, as does a different ID.
  o.Set("is_me", user.Is(me));
  o.Set("created_at", Timestamp(user.CreatedAt));
  o.Set("updated_at", Timestamp(user.UpdatedAt));
  return o;
}

}  // namespace vekplane::http::resources
