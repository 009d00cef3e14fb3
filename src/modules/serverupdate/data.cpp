/*
 * Turns one announcement map from the management server into RemoteUpdateData and RemoteUpdateData
 * into its attribute set. It also builds the admin list filter from validated query input. An
 * announcement without an id or a version is dropped. Other text fields are cut to their column
 * limits.
 */
#include "modules/serverupdate/data.h"

#include "base/text.h"
#include "httpx/date.h"
#include "httpx/input.h"
#include "support/truncate.h"

namespace vekplane::modules::serverupdate {

models::Attrs RemoteUpdateData::ToAttrs() const {
  models::Attrs a;
  a.Set("version", Version)
      .Set("notes", Notes)
      .Set("download_url", DownloadURL)
      .Set("checksum", Checksum)
      .Set("published_at", PublishedAt);
  return a;
}

std::optional<RemoteUpdateData> RemoteUpdateDataFromServer(const Map& announcement) {
  auto text = [&](std::string_view key) -> std::string {
    auto it = announcement.find(key);
    return it == announcement.end() ? std::string() : httpx::ToString(it->second);
  };
  // Trimming comes before the empty test, so an id of only spaces counts as missing.
  std::string id(base::TrimSpace(text("id")));
  std::string version(base::TrimSpace(text("version")));
  if (id.empty() || version.empty()) return std::nullopt;
  RemoteUpdateData d;
  d.RemoteID = support::Truncate(id, 64);
  d.Version = support::Truncate(version, 32);
  auto optional = [&](std::string_view key, int64_t limit) -> std::optional<std::string> {
    auto it = announcement.find(key);
    // A null value becomes absent rather than the text form of null.
    if (it == announcement.end() || it->second.is_null()) return std::nullopt;
    return support::Truncate(httpx::ToString(it->second), limit);
  };
  d.Notes = optional("notes", 10000);
  d.DownloadURL = optional("download_url", 1024);
  d.Checksum = optional("checksum", 128);
  // The date is parsed only when its text is non-empty; an empty string leaves PublishedAt unset.
  if (auto p = announcement.find("published_at"); p != announcement.end() && !httpx::ToString(p->second).empty()) {
    d.PublishedAt = httpx::ParseDate(p->second);
  }
  return d;
}

ServerUpdateListData ServerUpdateListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  ServerUpdateListData d;
  d.Search = v.Trimmed("search");
  if (v.IsSet("status")) d.Status = v.Int("status");
  // per_page defaults to 15, and anything below 1, such as 0 or -5, becomes 1.
  d.PerPage = v.IsSet("per_page") ? v.Int("per_page") : 15;
  if (d.PerPage < 1) d.PerPage = 1;
  d.Page = page;
  return d;
}

}  // namespace vekplane::modules::serverupdate
