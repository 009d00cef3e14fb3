/*
 * Reads `channels` rows into Channel records, derives source, watermark and path values from the
 * stored fields, and runs the channel queries through Q. The list queries build their conditions
 * with channelWhere, add kChannelOrder, and map rows through readChannels or findChannel, both of
 * which use channelFromRow. The path names read the configuration at every call, so a prefix
 * change shows up without rereading records. Transcode profiles are filled separately by
 * LoadTranscodeProfiles through loadPivot, and FreshChannel chains FindChannel with that load.
 */
#include "models/channel.h"

#include "config/config.h"
#include "models/eager.h"

namespace vekplane::models {

namespace {

// The leading space lets it follow a WHERE clause directly.
constexpr std::string_view kChannelOrder = " ORDER BY sort_order ASC, name ASC";

// An absent text and an empty text both count as unset; failover, backup, watermark and the group
// filter all rely on this.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

Result<std::vector<Channel>> readChannels(const Q& q, const std::string& sql,
                                          const dbx::Args& args) {
  // Every row is fetched before mapping, so the output is reserved to the exact row count.
  VEK_TRY(std::vector<dbx::Row> rows, q.Rows(sql, args));
  std::vector<Channel> out;
  out.reserve(rows.size());
  for (const dbx::Row& r : rows) out.push_back(channelFromRow(r));
  return out;
}

Result<std::optional<Channel>> findChannel(const Q& q, std::string_view sql,
                                           const dbx::Args& args) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, args));
  if (!row) return std::optional<Channel>();
  return std::optional<Channel>(channelFromRow(*row));
}

std::string pathPrefix() { return config::Get()->Stream.MediaMtx.PathPrefix; }

}  // namespace

enums::ActiveSource Channel::ActiveSourceEnum() const {
  // Any value other than 2 (0, 1 or out of range) maps to primary.
  return ActiveSource == 2 ? enums::ActiveSource::kBackup : enums::ActiveSource::kPrimary;
}

bool Channel::HasFailover() const {
  // SourceType 1 is the push type (IsPush), so push channels never report failover.
  return SourceType != 1 && FailoverEnabled && nonEmpty(BackupSourceURL);
}

// This does not check FailoverEnabled, so a channel can stay on backup after failover is turned
// off.
bool Channel::IsOnBackup() const { return ActiveSource == 2 && nonEmpty(BackupSourceURL); }

std::optional<std::string> Channel::ActiveSourceURL() const {
  return IsOnBackup() ? BackupSourceURL : SourceURL;
}

bool Channel::HasWatermark() const { return WatermarkEnabled && nonEmpty(WatermarkPath); }

enums::WatermarkPosition Channel::WatermarkPositionEnum() const {
  // Values 1 to 5 are cast directly; for example 0 or 7 falls back to top right.
  if (WatermarkPosition >= 1 && WatermarkPosition <= 5) {
    return static_cast<enums::WatermarkPosition>(WatermarkPosition);
  }
  return enums::WatermarkPosition::kTopRight;
}

// For example, prefix "live" and slug "news" give "live/news", "live/news_wm", and "live/news_720"
// for a profile suffix "720".
std::string Channel::PathName() const { return pathPrefix() + "/" + Slug; }

std::string Channel::ProbePathName() const {
  return config::Get()->Stream.MediaMtx.ProbePrefix + "/" + Slug;
}

std::string Channel::WatermarkPathName() const { return PathName() + "_wm"; }

std::string Channel::RenditionPathName(const TranscodeProfile& profile) const {
  return PathName() + "_" + profile.Suffix;
}

std::string Channel::ViewerPathName() const {
  return HasWatermark() ? WatermarkPathName() : PathName();
}

// An empty EpgID falls back to the slug, just like an absent one.
std::string Channel::GuideID() const { return EpgID && !EpgID->empty() ? *EpgID : Slug; }

Channel channelFromRow(const dbx::Row& r) {
  Channel c;
  c.ID = r.Int64("id");
  c.Name = r.String("name");
  c.Slug = r.String("slug");
  c.SourceType = r.Int64("source_type");
  c.SourceURL = r.NullString("source_url");
  c.PullMode = r.Int64("pull_mode");
  c.SourceArgs = r.NullString("source_args");
  c.BackupSourceURL = r.NullString("backup_source_url");
  c.FailoverEnabled = r.Bool("failover_enabled");
  c.ActiveSource = r.Int64("active_source");
  c.SourceFailedSince = r.Time("source_failed_since");
  c.SourceSwitchedAt = r.Time("source_switched_at");
  c.ProbeOnlineSince = r.Time("probe_online_since");
  c.StreamKey = r.String("stream_key");
  c.IsEnabled = r.Bool("is_enabled");
  c.IsPublic = r.Bool("is_public");
  c.OnDemand = r.Bool("on_demand");
  c.DvrEnabled = r.Bool("dvr_enabled");
  c.DvrRetentionHours = r.Int64("dvr_retention_hours");
  c.WatermarkEnabled = r.Bool("watermark_enabled");
  c.WatermarkPath = r.NullString("watermark_path");
  c.WatermarkPosition = r.Int64("watermark_position");
  c.WatermarkMargin = r.Int64("watermark_margin");
  c.WatermarkWidthPercent = r.Int64("watermark_width_percent");
  c.WatermarkOpacity = r.Int64("watermark_opacity");
  c.GroupTitle = r.NullString("group_title");
  c.LogoURL = r.NullString("logo_url");
  c.EpgID = r.NullString("epg_id");
  c.SortOrder = r.Int64("sort_order");
  c.DeletedAt = r.Time("deleted_at");
  c.CreatedAt = r.Time("created_at");
  c.UpdatedAt = r.Time("updated_at");
  return c;
}

where channelWhere(const ChannelFilters& f) {
  where w;
  // Added on every call, so w.sql() always carries a WHERE.
  w.add("channels.deleted_at IS NULL");
  // A false filter still applies (Enabled=false selects disabled channels); only an absent filter
  // means any.
  if (f.Enabled) w.add("is_enabled = ?", {*f.Enabled});
  if (f.Public) w.add("is_public = ?", {*f.Public});
  // A source type of 0 is treated like an absent filter.
  if (f.SourceType && *f.SourceType != 0) w.add("source_type = ?", {*f.SourceType});
  // An empty group is treated like an absent filter.
  if (nonEmpty(f.Group)) w.add("group_title = ?", {*f.Group});
  w.addSearch({"name", "slug", "group_title"}, f.Search);
  return w;
}

Result<Page<Channel>> ListChannels(const Q& q, const ChannelFilters& filters, int64_t page,
                                   int64_t perPage) {
  return q.Paged<Channel>("channels", channelWhere(filters), "", "sort_order ASC, name ASC", page,
                          perPage, channelFromRow);
}

Result<std::vector<Channel>> Channels(const Q& q, const ChannelFilters& filters) {
  where w = channelWhere(filters);
  return readChannels(q, "SELECT * FROM channels" + w.sql() + std::string(kChannelOrder), w.args);
}

Result<std::vector<Channel>> ChannelsIn(const Q& q, const ChannelFilters& filters,
                                        const std::vector<int64_t>& ids) {
  // "id IN (NULL)" would match nothing anyway; skipping the round trip is
  // what lets callers pass an empty scope cheaply.
  if (ids.empty()) return std::vector<Channel>();
  where w = channelWhere(filters);
  // Each id becomes one SQLValue argument, matching the placeholder count.
  dbx::Args idArgs(ids.begin(), ids.end());
  // The id condition is added last, so its arguments follow the filter arguments in the same order
  // as their placeholders in the SQL.
  w.add("id IN (" + placeholders(ids.size()) + ")", idArgs);
  return readChannels(q, "SELECT * FROM channels" + w.sql() + std::string(kChannelOrder), w.args);
}

Result<std::vector<Channel>> AllChannels(const Q& q) {
  // Ordered by id, not by sort order, unlike the filtered lists.
  return readChannels(q, "SELECT * FROM channels WHERE deleted_at IS NULL ORDER BY id", {});
}

Result<std::vector<Channel>> ChannelsForEpg(const Q& q) { return AllChannels(q); }

Result<std::optional<Channel>> FindChannel(const Q& q, int64_t id) {
  return findChannel(q, "SELECT * FROM channels WHERE id = ? AND deleted_at IS NULL", {id});
}

Result<std::optional<Channel>> FindChannelBySlug(const Q& q, std::string_view slug) {
  return findChannel(q, "SELECT * FROM channels WHERE slug = ? AND deleted_at IS NULL", {slug});
}

Result<std::optional<Channel>> CreateChannel(const Q& q, Attrs& attrs) {
  VEK_TRY(int64_t id, q.Insert("channels", attrs));
  // Rereading returns the row as stored, including the timestamps and any columns attrs did not
  // set.
  return FindChannel(q, id);
}

Error UpdateChannel(const Q& q, int64_t id, Attrs& attrs) { return q.Update("channels", id, attrs); }

Error ForceDeleteChannel(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM channels WHERE id = ?", {id}).error();
}

Error SyncChannelProfiles(const Q& q, int64_t channelID, const std::vector<int64_t>& profileIDs) {
  return q.SyncPivot("channel_transcode_profile", "channel_id", channelID, "transcode_profile_id",
                     profileIDs);
}

Error LoadTranscodeProfiles(const Q& q, std::span<Channel> channels) {
  // The same pivot pattern as the bouquet loader: ids go between "IN (" and the suffix, and
  // pivot_channel_id routes each row to its channel.
  return loadPivot(
      q, channels,
      "SELECT transcode_profiles.*, channel_transcode_profile.channel_id AS pivot_channel_id "
      "FROM transcode_profiles INNER JOIN channel_transcode_profile "
      "ON channel_transcode_profile.transcode_profile_id = transcode_profiles.id "
      "WHERE channel_transcode_profile.channel_id IN (",
      ") AND transcode_profiles.deleted_at IS NULL "
      "ORDER BY transcode_profiles.video_bitrate_kbps DESC",
      "pivot_channel_id", [](const Channel& c) { return c.ID; },
      [](Channel& c) {
        // The reset runs for each channel, so a reload replaces the list and a channel with no
        // profiles ends up loaded and empty.
        c.TranscodeProfiles.clear();
        c.ProfilesLoaded = true;
      },
      [](Channel& c, const dbx::Row& r) { c.TranscodeProfiles.push_back(transcodeProfileFromRow(r)); });
}

Result<std::optional<Channel>> FreshChannel(const Q& q, int64_t id) {
  VEK_TRY(std::optional<Channel> c, FindChannel(q, id));
  // The load runs only when the channel was found, over a one-element span of the optional's
  // value.
  if (c) VEK_RETURN_IF_ERROR(LoadTranscodeProfiles(q, std::span<Channel>(&*c, 1)));
  return c;
}

Result<int64_t> CountChannels(const Q& q) {
  return q.Count("SELECT COUNT(*) FROM channels WHERE deleted_at IS NULL");
}

Result<std::vector<Channel>> ChannelsOfProfile(const Q& q, int64_t profileID) {
  // Soft-deleted channels are left out even while their link to the profile remains.
  return readChannels(
      q,
      "SELECT channels.* FROM channels INNER JOIN channel_transcode_profile "
      "ON channel_transcode_profile.channel_id = channels.id "
      "WHERE channel_transcode_profile.transcode_profile_id = ? AND channels.deleted_at IS NULL "
      "ORDER BY channels.id",
      {profileID});
}

}  // namespace vekplane::models
