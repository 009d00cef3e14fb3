#ifndef VEKPLANE_MODULES_CHANNEL_DATA_H_
#define VEKPLANE_MODULES_CHANNEL_DATA_H_

// The input records of the channel use cases and the builders that make them
// from validated admin input: the create input with its defaults, the update
// input that keeps only the keys sent, and the list filters.
//
//   CreateChannelData d = CreateChannelDataFromAdmin(validated);
//   VEK_TRY(models::Channel c, module->CreateChannel.Execute(d));
//
// Plain values; the builders read the process-wide configuration (its own
// lock) and the random source, nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "httpx/validated.h"
#include "models/attrs.h"

namespace vekplane::modules::channel {

// The length of a generated stream key.
inline constexpr size_t kStreamKeyLength = 32;

struct CreateChannelData {
  std::string Name;
  std::string Slug;
  int64_t SourceType = 0;
  std::optional<std::string> SourceURL;
  int64_t PullMode = 1;
  std::optional<std::string> SourceArgs;
  std::optional<std::string> BackupSourceURL;
  bool FailoverEnabled = false;
  std::string StreamKey;
  bool IsEnabled = true;
  bool IsPublic = false;
  bool OnDemand = false;
  bool DvrEnabled = false;
  int64_t DvrRetentionHours = 0;
  bool WatermarkEnabled = false;
  int64_t WatermarkPosition = 2;
  int64_t WatermarkMargin = 24;
  int64_t WatermarkWidthPercent = 15;
  int64_t WatermarkOpacity = 100;
  std::optional<std::string> GroupTitle;
  std::optional<std::string> LogoURL;
  std::optional<std::string> EpgID;
  int64_t SortOrder = 0;
  std::vector<int64_t> TranscodeProfileIDs;

  // The 23 insert columns in the table's order (timestamps are added by the
  // insert). The source URLs are written only for a pulled channel (source
  // type 2) and are NULL for any other; an absent optional text is NULL.
  models::Attrs ToAttrs() const;
};

// The update input: the columns to write, in the fixed column order whatever
// order the keys came in, and the profile links when they were sent.
class UpdateChannelData {
 public:
  UpdateChannelData() = default;
  explicit UpdateChannelData(models::Attrs attrs) : attrs_(std::move(attrs)) {}

  // The columns to write. The update appends `updated_at` to this same list
  // when it writes, so afterwards it names every column written.
  models::Attrs& ToFillable() { return attrs_; }
  const models::Attrs& ToFillable() const { return attrs_; }

  std::vector<int64_t> TranscodeProfileIDs;
  // The profile list was part of the input: it replaces the links, also
  // when empty. Without it the links stay as they are.
  bool ProfilesSent = false;

 private:
  models::Attrs attrs_;
};

struct ChannelListData {
  std::string Search;  // "" means no search
  std::optional<bool> IsEnabled;
  std::optional<int64_t> SourceType;  // 0 means any
  std::optional<std::string> Group;   // "" means any
  int64_t PerPage = 15;
  int64_t Page = 1;
};

// Every key with its default when absent or null: the slug from the name,
// a random stream key, the configured DVR retention, and so on.
CreateChannelData CreateChannelDataFromAdmin(const httpx::Validated& v);
// Only the keys present become columns; "stream_key" is never read.
UpdateChannelData UpdateChannelDataFromArray(const httpx::Validated& v);
// "search" trimmed; "is_enabled", "source_type" and "group" when present and
// not null; "per_page" 15 when absent, raised to 1 when below; the caller's
// page.
ChannelListData ChannelListDataFromAdmin(const httpx::Validated& v, int64_t page);

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_DATA_H_
