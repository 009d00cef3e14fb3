#ifndef VEKPLANE_MODULES_SERVERUPDATE_DATA_H_
#define VEKPLANE_MODULES_SERVERUPDATE_DATA_H_

// The inputs of the server-update use cases: one announcement of the
// management server and the list filters of the admin API.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "base/value.h"
#include "enums/enums.h"
#include "httpx/validated.h"
#include "models/attrs.h"

namespace vekplane::modules::serverupdate {

struct RemoteUpdateData {
  std::string RemoteID;
  std::string Version;
  std::optional<std::string> Notes;
  std::optional<std::string> DownloadURL;
  std::optional<std::string> Checksum;
  std::optional<Time> PublishedAt;

  // version, notes, download_url, checksum, published_at; absent as NULL.
  models::Attrs ToAttrs() const;
};

struct ServerUpdateListData {
  std::string Search;
  std::optional<int64_t> Status;
  int64_t PerPage = 15;
  int64_t Page = 1;
};

struct ApplyResult {
  enums::UpdateStatus Status = enums::UpdateStatus::kFailed;
  std::string Log;
};

// One announcement (a decoded JSON object); none without a usable id or
// version.
std::optional<RemoteUpdateData> RemoteUpdateDataFromServer(const Map& announcement);

ServerUpdateListData ServerUpdateListDataFromAdmin(const httpx::Validated& v, int64_t page);

}  // namespace vekplane::modules::serverupdate

#endif  // VEKPLANE_MODULES_SERVERUPDATE_DATA_H_
