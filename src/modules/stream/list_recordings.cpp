/*
 * Turns an admin request's "start" and "end" into RFC 3339 bounds and lists a channel's DVR
 * recordings through the module's MediaMTX client. When DVR is off, it skips that call entirely.
 */
#include "modules/stream/list_recordings.h"

#include <string_view>

#include "httpx/date.h"
#include "httpx/json.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stream {
namespace {

// An unset key and a text ParseDate rejects both give nullopt. A malformed bound therefore opens
// that end of the window instead of failing the request.
std::optional<std::string> bound(const httpx::Validated& v, std::string_view key) {
  if (!v.IsSet(key)) return std::nullopt;
  std::optional<Time> t = httpx::ParseDate(v.Get(key));
  if (!t) return std::nullopt;
  return httpx::RFC3339(*t);
}

// The views point into `window`'s own strings, so they stay valid for the ListRecordings call that
// uses them.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

RecordingListData RecordingListDataFromAdmin(const httpx::Validated& v) {
  return RecordingListData{bound(v, "start"), bound(v, "end")};
}

Result<std::vector<services::Recording>> ListRecordingsQuery::Execute(const models::Channel& channel,
                                                                      const RecordingListData& window) const {
  if (!channel.DvrEnabled) return std::vector<services::Recording>();
  return m_->MediaMtx->ListRecordings(channel.ViewerPathName(), view(window.Start), view(window.End));
}

}  // namespace vekplane::modules::stream
