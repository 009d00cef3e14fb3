#ifndef VEKPLANE_MODELS_CHANNEL_H_
#define VEKPLANE_MODELS_CHANNEL_H_

// Channel is one row of `channels`: a live stream of the catalogue, where its
// media comes from (pushed with the stream key, or pulled from a URL with an
// optional backup), how viewers reach it, its recording and watermark
// settings and its place in playlists. Below it: the names of its
// media-server paths, the source and watermark predicates the media-server
// control relies on, its row reader, and the queries of `channels` and of
// the link table `channel_transcode_profile`.
//
//   models::ChannelFilters f;
//   f.Enabled = true;
//   VEK_TRY(std::vector<models::Channel> list, models::Channels(q, f));
//   VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(q, list));
//
// Records are plain values owned by their reader. The record methods never
// touch the database; the path names read the process-wide configuration
// (which has its own lock) at every call. LoadTranscodeProfiles writes into
// the records it is given, so a record is not shared while it is loaded.

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "enums/enums.h"
#include "models/attrs.h"
#include "models/models.h"
#include "models/page.h"
#include "models/transcode_profile.h"
#include "models/where.h"

namespace vekplane::models {

struct Channel {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;  // every media-server path of the channel is built from it
  int64_t SourceType = 0;
  std::optional<std::string> SourceURL;
  int64_t PullMode = 0;
  std::optional<std::string> SourceArgs;
  std::optional<std::string> BackupSourceURL;
  bool FailoverEnabled = false;
  int64_t ActiveSource = 0;
  std::optional<Time> SourceFailedSince;
  std::optional<Time> SourceSwitchedAt;
  std::optional<Time> ProbeOnlineSince;
  std::string StreamKey;
  bool IsEnabled = false;
  bool IsPublic = false;
  bool OnDemand = false;
  bool DvrEnabled = false;
  int64_t DvrRetentionHours = 0;
  bool WatermarkEnabled = false;
  // Relative to the watermark disk root (the storage directory joined with
  // "app/private"), as stored: it comes from the database, so it is
  // untrusted. Whoever opens or removes the file joins it under that root
  // with the confining join (text::JoinConfined, never a plain join), which
  // refuses a path that leaves the root.
  std::optional<std::string> WatermarkPath;
  int64_t WatermarkPosition = 0;
  int64_t WatermarkMargin = 0;
  int64_t WatermarkWidthPercent = 0;
  int64_t WatermarkOpacity = 0;
  std::optional<std::string> GroupTitle;
  std::optional<std::string> LogoURL;
  std::optional<std::string> EpgID;
  int64_t SortOrder = 0;
  std::optional<Time> DeletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Filled only by LoadTranscodeProfiles, highest video bitrate first;
  // ProfilesLoaded tells an unloaded list from an empty one.
  std::vector<TranscodeProfile> TranscodeProfiles;
  bool ProfilesLoaded = false;
  // The live status the stream module attaches; empty until attached.
  std::any LiveStatus;

  // The stored values as their enumerations, unchanged.
  enums::SourceType SourceTypeEnum() const { return static_cast<enums::SourceType>(SourceType); }
  enums::PullMode PullModeEnum() const { return static_cast<enums::PullMode>(PullMode); }
  bool IsPush() const { return SourceType == 1; }
  // Backup when ActiveSource is 2, otherwise primary.
  enums::ActiveSource ActiveSourceEnum() const;
  // Not a push channel, failover on, and a non-empty backup URL.
  bool HasFailover() const;
  // ActiveSource is 2 and the backup URL is non-empty (whether failover is
  // on does not matter).
  bool IsOnBackup() const;
  // The backup URL while IsOnBackup, otherwise SourceURL (possibly absent).
  std::optional<std::string> ActiveSourceURL() const;
  std::string ActiveSourceURLString() const { return ActiveSourceURL().value_or(""); }
  // Watermark on and a non-empty image path.
  bool HasWatermark() const;
  // The stored position when it is 1 to 5, otherwise top right.
  enums::WatermarkPosition WatermarkPositionEnum() const;
  // WatermarkPath, or "" when absent (untrusted: see WatermarkPath).
  std::string WatermarkPathString() const { return WatermarkPath.value_or(""); }

  // Media-server path names, from MEDIAMTX_PATH_PREFIX (P) and
  // MEDIAMTX_PROBE_PREFIX: ingest "P/slug", probe "probe-prefix/slug",
  // watermarked output "P/slug_wm", rendition "P/slug_<suffix>"; the viewer
  // path is the watermarked output while HasWatermark, else the ingest path.
  std::string PathName() const;
  std::string ProbePathName() const;
  std::string WatermarkPathName() const;
  std::string RenditionPathName(const TranscodeProfile& profile) const;
  std::string ViewerPathName() const;
  // The channel's id in programme guides (tvg-id): EpgID when it is set and
  // not empty, else the slug.
  std::string GuideID() const;

  // A copy with every field (the live status included) and a profile list of
  // its own, so changing the copy's list leaves this one untouched.
  Channel Replicate() const { return *this; }
};

// The filters of the channel lists; an absent or zero/empty filter is "any".
struct ChannelFilters {
  std::optional<bool> Enabled;
  std::optional<bool> Public;
  std::optional<int64_t> SourceType;
  std::optional<std::string> Group;
  std::string Search;  // over name, slug and group title; "" means none
};

// Reads the columns by name with the tolerant converters: missing or NULL
// integers 0, NULL or unparsable times absent, optional texts present
// exactly when non-NULL (an empty text stays present). Extra columns are
// ignored; profiles are not loaded and LiveStatus is empty.
Channel channelFromRow(const dbx::Row& row);

// The conditions of every channel list, in this order: not deleted (always,
// so every list has a WHERE), then each given filter, then the search.
where channelWhere(const ChannelFilters& filters);

// One page, by sort order then name. Profiles are not loaded.
Result<Page<Channel>> ListChannels(const Q& q, const ChannelFilters& filters, int64_t page,
                                   int64_t perPage);
// Every matching channel, by sort order then name.
Result<std::vector<Channel>> Channels(const Q& q, const ChannelFilters& filters);
// The matching channels among `ids`, by sort order then name. No ids match
// no channel, and then no statement runs.
Result<std::vector<Channel>> ChannelsIn(const Q& q, const ChannelFilters& filters,
                                        const std::vector<int64_t>& ids);
// Every non-deleted channel by id; ChannelsForEpg is the same list.
Result<std::vector<Channel>> AllChannels(const Q& q);
Result<std::vector<Channel>> ChannelsForEpg(const Q& q);
// None when missing or deleted.
Result<std::optional<Channel>> FindChannel(const Q& q, int64_t id);
// Exact comparison; none when missing or deleted.
Result<std::optional<Channel>> FindChannelBySlug(const Q& q, std::string_view slug);
// Inserts with timestamps (attrs is extended in place), then FindChannel.
Result<std::optional<Channel>> CreateChannel(const Q& q, Attrs& attrs);
// No columns: nothing runs.
Error UpdateChannel(const Q& q, int64_t id, Attrs& attrs);
// Hard delete; the schema's foreign keys remove its profile and bouquet
// links, statistics samples and programmes, and clear its events' channel.
Error ForceDeleteChannel(const Q& q, int64_t id);
// Makes the channel's profile links exactly `profileIDs`; run it in the
// transaction that writes the channel.
Error SyncChannelProfiles(const Q& q, int64_t channelID, const std::vector<int64_t>& profileIDs);
// Fills TranscodeProfiles of every channel with one query (non-deleted
// profiles, highest video bitrate first); every channel ends with
// ProfilesLoaded set. No channels: nothing runs.
Error LoadTranscodeProfiles(const Q& q, std::span<Channel> channels);
// FindChannel, then LoadTranscodeProfiles on it when found.
Result<std::optional<Channel>> FreshChannel(const Q& q, int64_t id);
// Non-deleted channels.
Result<int64_t> CountChannels(const Q& q);

// The non-deleted channels linked to a transcode profile, by id (profiles
// not loaded); after a profile changes, these need their paths redone.
Result<std::vector<Channel>> ChannelsOfProfile(const Q& q, int64_t profileID);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_CHANNEL_H_
