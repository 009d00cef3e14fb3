/*
 * Builds the channel use-case inputs from validated admin input. The create builder fills every
 * field, applying defaults such as a slug from the name, a random stream key and the configured
 * DVR retention. ToAttrs turns that into insert columns and writes the source URLs only for source
 * type 2. The update builder walks a fixed column table, so its columns always appear in that
 * table's order, and it records whether a profile list was sent. The list builder maps the filters
 * and raises the page size to at least 1.
 */
#include "modules/channel/data.h"

#include <string_view>

#include "config/config.h"
#include "config/slug.h"
#include "support/random.h"

namespace vekplane::modules::channel {

namespace {

// The value as text when present and not null.
std::optional<std::string> optionalText(const httpx::Validated& v, std::string_view key) {
  if (!v.IsSet(key)) return std::nullopt;
  return v.String(key);
}

// Like optionalText but trimmed; a value of only spaces gives an empty string rather than none.
std::optional<std::string> optionalTrimmed(const httpx::Validated& v, std::string_view key) {
  if (!v.IsSet(key)) return std::nullopt;
  return v.Trimmed(key);
}

// Sets how an update reads a key: kNullableText trims the value and turns an empty or null value
// into NULL, while the other kinds are read as sent.
enum class Kind { kText, kInt, kBool, kNullableText };

struct UpdateColumn {
  std::string_view key;
  Kind kind;
};

// The columns an update may write, in the order it writes them.
constexpr UpdateColumn kUpdateColumns[] = {
    {"name", Kind::kText},
    {"slug", Kind::kText},
    {"source_type", Kind::kInt},
    {"source_url", Kind::kNullableText},
    {"pull_mode", Kind::kInt},
    {"source_args", Kind::kNullableText},
    {"backup_source_url", Kind::kNullableText},
    {"failover_enabled", Kind::kBool},
    {"is_enabled", Kind::kBool},
    {"is_public", Kind::kBool},
    {"on_demand", Kind::kBool},
    {"dvr_enabled", Kind::kBool},
    {"dvr_retention_hours", Kind::kInt},
    {"watermark_enabled", Kind::kBool},
    {"watermark_position", Kind::kInt},
    {"watermark_margin", Kind::kInt},
    {"watermark_width_percent", Kind::kInt},
    {"watermark_opacity", Kind::kInt},
    {"group_title", Kind::kNullableText},
    {"logo_url", Kind::kNullableText},
    {"epg_id", Kind::kNullableText},
    {"sort_order", Kind::kInt},
};

}  // namespace

models::Attrs CreateChannelData::ToAttrs() const {
  // Source type 2 is the only one that writes the source URLs; for any other type both are written
  // as NULL even when given.
  const bool pulled = SourceType == 2;
  models::Attrs a;
  a.Set("name", Name)
      .Set("slug", Slug)
      .Set("source_type", SourceType)
      .Set("source_url", pulled ? SourceURL : std::nullopt)
      .Set("pull_mode", PullMode)
      .Set("source_args", SourceArgs)
      .Set("backup_source_url", pulled ? BackupSourceURL : std::nullopt)
      .Set("failover_enabled", FailoverEnabled)
      .Set("stream_key", StreamKey)
      .Set("is_enabled", IsEnabled)
      .Set("is_public", IsPublic)
      .Set("on_demand", OnDemand)
      .Set("dvr_enabled", DvrEnabled)
      .Set("dvr_retention_hours", DvrRetentionHours)
      .Set("watermark_enabled", WatermarkEnabled)
      .Set("watermark_position", WatermarkPosition)
      .Set("watermark_margin", WatermarkMargin)
      .Set("watermark_width_percent", WatermarkWidthPercent)
      .Set("watermark_opacity", WatermarkOpacity)
      .Set("group_title", GroupTitle)
      .Set("logo_url", LogoURL)
      .Set("epg_id", EpgID)
      .Set("sort_order", SortOrder);
  return a;
}

CreateChannelData CreateChannelDataFromAdmin(const httpx::Validated& v) {
  CreateChannelData d;
  d.Name = v.StringOr("name", "");
  // A sent slug is used as it is, even if empty; only when it is absent or null is it derived from
  // the name.
  d.Slug = v.IsSet("slug") ? v.String("slug") : config::Slug(d.Name);
  d.SourceType = v.IntOr("source_type", 0);
  d.SourceURL = optionalTrimmed(v, "source_url");
  d.PullMode = v.IntOr("pull_mode", 1);
  d.SourceArgs = optionalTrimmed(v, "source_args");
  // A backup URL that trims to empty is left unset and stored as NULL. The primary source URL has
  // no such check and may store an empty string.
  if (std::optional<std::string> backup = optionalTrimmed(v, "backup_source_url");
      backup && !backup->empty()) {
    d.BackupSourceURL = std::move(backup);
  }
  d.FailoverEnabled = v.BoolOr("failover_enabled", false);
  // A sent key wins; otherwise kStreamKeyLength random characters are drawn.
  d.StreamKey = v.IsSet("stream_key") ? v.String("stream_key") : support::Random(kStreamKeyLength);
  d.IsEnabled = v.BoolOr("is_enabled", true);
  d.IsPublic = v.BoolOr("is_public", false);
  d.OnDemand = v.BoolOr("on_demand", false);
  d.DvrEnabled = v.BoolOr("dvr_enabled", false);
  d.DvrRetentionHours =
      v.IntOr("dvr_retention_hours", config::Get()->Stream.Dvr.DefaultRetentionHours);
  d.WatermarkEnabled = v.BoolOr("watermark_enabled", false);
  d.WatermarkPosition = v.IntOr("watermark_position", 2);
  d.WatermarkMargin = v.IntOr("watermark_margin", 24);
  d.WatermarkWidthPercent = v.IntOr("watermark_width_percent", 15);
  d.WatermarkOpacity = v.IntOr("watermark_opacity", 100);
  d.GroupTitle = optionalText(v, "group_title");
  d.LogoURL = optionalText(v, "logo_url");
  d.EpgID = optionalText(v, "epg_id");
  d.SortOrder = v.IntOr("sort_order", 0);
  d.TranscodeProfileIDs = v.IntSlice("transcode_profile_ids");
  return d;
}

UpdateChannelData UpdateChannelDataFromArray(const httpx::Validated& v) {
  models::Attrs a;
  for (const UpdateColumn& col : kUpdateColumns) {
    // Keys are tested with Has rather than IsSet, so a key sent as null still counts. For a
    // nullable text column that null becomes NULL, which is how a client clears it.
    if (!v.Has(col.key)) continue;
    switch (col.kind) {
      case Kind::kText:
        a.Set(col.key, v.String(col.key));
        break;
      case Kind::kInt:
        a.Set(col.key, v.Int(col.key));
        break;
      case Kind::kBool:
        a.Set(col.key, v.Bool(col.key));
        break;
      case Kind::kNullableText: {
        std::string s = v.IsSet(col.key) ? v.Trimmed(col.key) : std::string();
        a.Set(col.key, s.empty() ? std::optional<std::string>() : std::optional<std::string>(s));
        break;
      }
    }
  }
  UpdateChannelData d(std::move(a));
  // The presence of the key alone marks the list as sent, so an empty list still removes every
  // link.
  if (v.Has("transcode_profile_ids")) {
    d.TranscodeProfileIDs = v.IntSlice("transcode_profile_ids");
    d.ProfilesSent = true;
  }
  return d;
}

ChannelListData ChannelListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  ChannelListData d;
  // Search is always read and trimmed, so a search of only spaces means no search.
  d.Search = v.Trimmed("search");
  if (v.IsSet("is_enabled")) d.IsEnabled = v.Bool("is_enabled");
  if (v.IsSet("source_type")) d.SourceType = v.Int("source_type");
  if (v.IsSet("group")) d.Group = v.String("group");
  d.PerPage = v.IntOr("per_page", 15);
  if (d.PerPage < 1) d.PerPage = 1;
  d.Page = page;
  return d;
}

}  // namespace vekplane::modules::channel
