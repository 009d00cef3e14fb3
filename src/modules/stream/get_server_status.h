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
// A viewer answer that must not wait on a slow MediaMTX (the master
// playlist) asks through Within: the cached snapshot when there is one;
// otherwise a refresh is started in the background (one at a time, however
// many answers ask) and awaited for a short while, after which the answer
// takes the last snapshot this process has built, or none, and the refresh
// goes on to fill the cache.
//
// Thread-safe. Execute takes no lock across MediaMTX calls; two snapshots
// built at the same moment may both write the cache, the last write winning.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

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
  explicit GetServerStatusQuery(Module* m);
  // Waits for a background refresh still running.
  ~GetServerStatusQuery();
  GetServerStatusQuery(const GetServerStatusQuery&) = delete;
  GetServerStatusQuery& operator=(const GetServerStatusQuery&) = delete;

  // Never fails; the Result is the module's common shape.
  Result<ServerStatusData> Execute() const;

  // The cached snapshot; else the one a background refresh builds within
  // `wait`; else the last one built here, none when there is none yet.
  std::optional<ServerStatusData> Within(std::chrono::milliseconds wait) const;

 private:
  // The background refresh and the last snapshot.
  struct Refresh {
    std::mutex mu;
    std::condition_variable done;
    bool running = false;           // guarded by mu
    uint64_t finished = 0;          // guarded by mu: refreshes ended
    std::optional<ServerStatusData> last;  // guarded by mu
    std::thread thread;             // guarded by mu
  };

  ServerStatusData snapshot() const;
  // The ids of the RTSP sessions opened from loopback: the system's own
  // transcoders reading the ingest paths.
  Result<std::set<std::string, std::less<>>> internalReaderIDs() const;
  // Outbound bytes of every HLS session and of the RTSP, RTMP, SRT and
  // WebRTC sessions that come from outside the host; a failing list adds
  // nothing.
  int64_t egressBytes() const;
  void remember(const ServerStatusData& s) const;

  Module* m_;
  std::unique_ptr<Refresh> refresh_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_GET_SERVER_STATUS_H_
