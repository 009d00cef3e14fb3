#ifndef VEKPLANE_MODULES_STREAM_LIST_RECORDINGS_H_
#define VEKPLANE_MODULES_STREAM_LIST_RECORDINGS_H_

// ListRecordingsQuery lists a channel's DVR recordings from MediaMTX's
// playback server, for the admin API's recordings endpoint and the VOD
// playlist builder; RecordingListDataFromAdmin turns the request's
// validated "start" and "end" into the time window.
//
// Holds only a pointer to its Module; any thread.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "httpx/validated.h"
#include "models/channel.h"
#include "services/mediamtx.h"

namespace vekplane::modules::stream {

class Module;

// The window's bounds as RFC 3339 texts (UTC, whole seconds, "+00:00");
// an absent bound leaves that end open.
struct RecordingListData {
  std::optional<std::string> Start;
  std::optional<std::string> End;
};

// Each of "start" and "end" that is present, not null and read by ParseDate
// (a date alone is midnight UTC); anything else leaves the bound absent.
RecordingListData RecordingListDataFromAdmin(const httpx::Validated& v);

class ListRecordingsQuery {
 public:
  explicit ListRecordingsQuery(Module* m) : m_(m) {}

  // The recordings of the channel's viewer path within the window; empty,
  // without asking MediaMTX, when the channel's DVR is off. The playback
  // server's errors come back unchanged (its 404 is an empty list).
  Result<std::vector<services::Recording>> Execute(const models::Channel& channel,
                                                   const RecordingListData& window) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_LIST_RECORDINGS_H_
