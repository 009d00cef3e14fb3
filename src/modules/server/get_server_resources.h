#ifndef VEKPLANE_MODULES_SERVER_GET_SERVER_RESOURCES_H_
#define VEKPLANE_MODULES_SERVER_GET_SERVER_RESOURCES_H_

// GetServerResourcesQuery measures the host (resources.h) and keeps the
// record under "stream:resources" for 3 s, so that every caller within
// those seconds (the admin page, the statistics tick) sees the same
// measures. The CPU figure covers the time since the previous computation:
// each one keeps its counters under "stream:resources:cpu" for 120 s, and
// the next one measures against them.
//
//   VEK_TRY(ServerResourcesData r, server->GetServerResources.Execute());
//
// Thread-safe; takes no lock. Two callers that miss the cache at the same
// moment both compute (against the same previous CPU reading) and the later
// store wins.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "modules/server/resources.h"

namespace vekplane::modules::stream {
struct ServerStatusData;
}

namespace vekplane::modules::server {

class Module;

// The online paths of the snapshot that ffmpeg publishes: a source of type
// "rtspSession" or "srtConn" and a "_" in the name (the watermarked
// outputs and the renditions; an ingest path never holds "_").
int64_t countFfmpegPaths(const stream::ServerStatusData& status);

class GetServerResourcesQuery {
 public:
  explicit GetServerResourcesQuery(Module* m) : m_(m) {}

  // Never fails: a source that cannot be read gives its absent value.
  Result<ServerResourcesData> Execute() const;

 private:
  // Measures memory, host name, CPU, processors, load, disks, uptime,
  // platform and ffmpeg paths, in that order.
  ServerResourcesData collect() const;
  // Against the cached previous reading, which it replaces in every case.
  std::optional<double> cpuPercent() const;
  // countFfmpegPaths of the stream module's status; 0 when that fails or
  // there is no stream module.
  int64_t ffmpegProcesses() const;

  Module* m_;
};

}  // namespace vekplane::modules::server

#endif  // VEKPLANE_MODULES_SERVER_GET_SERVER_RESOURCES_H_
