#ifndef VEKPLANE_MODULES_STREAM_GET_SERVER_STATUS_H_
#define VEKPLANE_MODULES_STREAM_GET_SERVER_STATUS_H_

// GetServerStatusQuery gives the current snapshot of MediaMTX, cached under
// "stream:status" for STREAM_STATUS_CACHE_TTL seconds (1 s when that is 0
// or less) so that every page, playlist and tick may ask for it freely. An
// unreachable MediaMTX is reported inside the snapshot (and cached alike),
// never as an error.
//
// Rates are averages since a counter reading kept under
// "stream:status:sample" for 300 s:
//
//   {"at": unix seconds with fraction, "paths": {name: {"in", "out"}},
//    "ingress", "egress"}
//
// The reading is replaced only when it is missing or at least 10 s old, so
// frequent snapshots in between all measure against it; the elapsed time
// is never taken as less than 0.5 s.
//
// Thread-safe; takes no lock. Two snapshots built at the same moment may
// both write the cache, the last write winning.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "modules/stream/server_status.h"

namespace vekplane::modules::stream {

class Module;

// The rate in kbit/s of a counter that went from `previous` to `current`
// over `elapsed` seconds, rounded half away from zero; 0 without a previous
// reading or an elapsed time, and 0 when the counter went backwards (a
// restarted path).
int64_t kbps(int64_t current, std::optional<int64_t> previous, std::optional<double> elapsed);

class GetServerStatusQuery {
 public:
  explicit GetServerStatusQuery(Module* m) : m_(m) {}

  // Never fails; the Result is the module's common shape.
  Result<ServerStatusData> Execute() const;

 private:
  ServerStatusData snapshot() const;
  // The ids of the RTSP sessions opened from loopback: the system's own
  // transcoders reading the ingest paths.
  Result<std::set<std::string, std::less<>>> internalReaderIDs() const;
  // Outbound bytes of every HLS session and of the RTSP, RTMP, SRT and
  // WebRTC sessions that come from outside the host; a failing list adds
  // nothing.
  int64_t egressBytes() const;

  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_GET_SERVER_STATUS_H_
