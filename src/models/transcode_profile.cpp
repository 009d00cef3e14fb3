/*
 * Reads and writes transcode profiles in `transcode_profiles`, treating rows with `deleted_at` set
 * as gone, except for the hard delete. Listing and the full lookup share a query head that adds a
 * per-profile count of linked, non-deleted channels. The plain lookup leaves that count out.
 * transcodeProfileFromRow fills ChannelsCount only when the column is present, so which query a
 * caller uses decides whether the count is set. Removing a profile takes two calls: detach its
 * channel links, then hard-delete it.
 */
#include "models/transcode_profile.h"

#include "models/where.h"

namespace vekplane::models {

namespace {

// The correlated subquery counts link rows whose channel has no `deleted_at`. It does not check
// the profile's own `deleted_at`. The head has no WHERE clause, so callers append their own filter
// or pass it to Paged.
constexpr std::string_view kProfileHeadWithCount =
    "SELECT transcode_profiles.*, (SELECT COUNT(*) FROM channel_transcode_profile ctp "
    "INNER JOIN channels ch ON ch.id = ctp.channel_id "
    "WHERE ctp.transcode_profile_id = transcode_profiles.id AND ch.deleted_at IS NULL) "
    "AS channels_count FROM transcode_profiles";

// Binds `id` as the only argument, so `sql` must hold exactly one placeholder. It returns none
// when no row matches.
Result<std::optional<TranscodeProfile>> findProfile(const Q& q, std::string_view sql, int64_t id) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, {id}));
  if (!row) return std::optional<TranscodeProfile>();
  return std::optional<TranscodeProfile>(transcodeProfileFromRow(*row));
}

}  // namespace

TranscodeProfile transcodeProfileFromRow(const dbx::Row& r) {
  TranscodeProfile p;
  p.ID = r.Int64("id");
  p.Name = r.String("name");
  p.Suffix = r.String("suffix");
  p.VideoCodec = r.Int64("video_codec");
  p.Width = r.NullInt("width");
  p.Height = r.NullInt("height");
  p.VideoBitrateKbps = r.Int64("video_bitrate_kbps");
  p.Fps = r.NullInt("fps");
  p.Preset = r.String("preset");
  p.AudioCodec = r.Int64("audio_codec");
  p.AudioBitrateKbps = r.Int64("audio_bitrate_kbps");
  p.ExtraArgs = r.NullString("extra_args");
  p.DeletedAt = r.Time("deleted_at");
  p.CreatedAt = r.Time("created_at");
  p.UpdatedAt = r.Time("updated_at");
  // Only queries built on kProfileHeadWithCount have this column. For the others ChannelsCount
  // stays absent instead of showing 0.
  if (r.Has("channels_count")) p.ChannelsCount = r.NullInt("channels_count");
  return p;
}

Result<Page<TranscodeProfile>> ListTranscodeProfiles(const Q& q, std::string_view search,
                                                     int64_t page, int64_t perPage) {
  where w;
  w.add("transcode_profiles.deleted_at IS NULL");
  // Matches `search` against name and suffix. For example, "72" finds the name "Mobile 72" and the
  // suffix "720p".
  w.addSearch({"name", "suffix"}, search);
  // Sorted by video bitrate, highest first. The test shows that page 0 with perPage 0 comes back
  // with PerPage 15.
  return q.Paged<TranscodeProfile>("transcode_profiles", w, kProfileHeadWithCount,
                                   "video_bitrate_kbps DESC", page, perPage,
                                   transcodeProfileFromRow);
}

Result<std::optional<TranscodeProfile>> FindTranscodeProfile(const Q& q, int64_t id) {
  // The WHERE clause is appended to the counting head and names the table on both conditions.
  return findProfile(q,
                     std::string(kProfileHeadWithCount) +
                         " WHERE transcode_profiles.id = ? AND transcode_profiles.deleted_at IS NULL",
                     id);
}

Result<std::optional<TranscodeProfile>> FindTranscodeProfilePlain(const Q& q, int64_t id) {
  return findProfile(q, "SELECT * FROM transcode_profiles WHERE id = ? AND deleted_at IS NULL", id);
}

// The read-back uses the plain lookup, so the result never has ChannelsCount. If attrs set
// `deleted_at`, the new row is filtered out and none is returned. A duplicate suffix makes the
// insert fail, and that error is returned.
Result<std::optional<TranscodeProfile>> CreateTranscodeProfile(const Q& q, Attrs& attrs) {
  VEK_TRY(int64_t id, q.Insert("transcode_profiles", attrs));
  return FindTranscodeProfilePlain(q, id);
}

Error UpdateTranscodeProfile(const Q& q, int64_t id, Attrs& attrs) {
  return q.Update("transcode_profiles", id, attrs);
}

// Ignores `deleted_at` and removes the row outright.
Error ForceDeleteTranscodeProfile(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM transcode_profiles WHERE id = ?", {id}).error();
}

Error DetachTranscodeProfileChannels(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM channel_transcode_profile WHERE transcode_profile_id = ?", {id})
      .error();
}

// Exact, case-sensitive equality that skips deleted rows. For example, "720P", "720" and a deleted
// "old72" all give false.
Result<bool> TranscodeProfileSuffixExists(const Q& q, std::string_view suffix) {
  VEK_TRY(int64_t n,
          q.Count("SELECT COUNT(*) FROM transcode_profiles WHERE suffix = ? AND deleted_at IS NULL",
                  {suffix}));
  return n > 0;
}

Result<bool> TranscodeProfilesExist(const Q& q) {
  VEK_TRY(int64_t n, q.Count("SELECT COUNT(*) FROM transcode_profiles WHERE deleted_at IS NULL"));
  return n > 0;
}

}  // namespace vekplane::models
