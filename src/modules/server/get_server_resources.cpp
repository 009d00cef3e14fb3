/*
 * Builds the host resources record and caches the whole of it for 3 s under one key. The CPU
 * percentage needs two readings, so each computation stores its counters for 120 s and the next
 * one measures against them. The ffmpeg count comes from the stream module's server status,
 * filtered by countFfmpegPaths. No step fails: every source that cannot be read leaves its field
 * absent or zero.
 */
#include "modules/server/get_server_resources.h"

#include <chrono>

#include "cache/store.h"
#include "config/config.h"
#include "modules/server/module.h"
#include "modules/stream/module.h"
#include "modules/stream/server_status.h"

namespace vekplane::modules::server {
namespace {

constexpr std::string_view kResourcesKey = "stream:resources";
constexpr std::string_view kCpuKey = "stream:resources:cpu";
// The record's life is short enough that CPU readings taken 3 s or more apart stay comparable.
constexpr auto kResourcesTTL = std::chrono::seconds(3);
// A previous CPU reading older than 120 s expires, and the next figure is absent instead of
// averaging over that long span.
constexpr auto kCpuTTL = std::chrono::seconds(120);

}  // namespace

// A path counts only when online, fed by an RTSP session or SRT connection, and named with "_".
// For example, "live/news_wm" on srtConn counts, while "live/news" on srtConn and "live/film_hd"
// on rtmpConn do not.
int64_t countFfmpegPaths(const stream::ServerStatusData& status) {
  int64_t n = 0;
  for (const auto& [name, path] : status.Paths) {
    if (path.Online && (path.SourceType == "rtspSession" || path.SourceType == "srtConn") &&
        name.find('_') != std::string::npos) {
      ++n;
    }
  }
  return n;
}

Result<ServerResourcesData> GetServerResourcesQuery::Execute() const {
  // collect never fails, so neither does Remember here.
  return cache::Remember<ServerResourcesData>(*m_->App->Cache, kResourcesKey, kResourcesTTL,
                                              [this]() -> Result<ServerResourcesData> { return collect(); });
}

// Memory is read before the other figures, and the percentage is computed at the end from its two
// values.
ServerResourcesData GetServerResourcesQuery::collect() const {
  const std::string& proc = m_->Proc;
  ServerResourcesData d;
  memoryFigures mem = memory(proc);
  d.Hostname = hostname();
  d.CpuPercent = cpuPercent();
  d.CpuCores = cpuCores(proc);
  d.LoadAverage = loadAverage(proc);
  d.Disks = disks(config::Get()->Stream.Resources.Disks);
  d.UptimeSeconds = uptime(proc);
  d.Platform = platform();
  d.FfmpegProcesses = ffmpegProcesses();
  d.MemoryTotalBytes = mem.Total;
  d.MemoryUsedBytes = mem.Used;
  // A percentage is given only with both values present and a positive total, which avoids
  // dividing by zero. For example, 12 GiB used of 16 GiB gives 75.0.
  if (mem.Total && *mem.Total > 0 && mem.Used) {
    d.MemoryPercent = roundTo(static_cast<double>(*mem.Used) / static_cast<double>(*mem.Total) * 100, 1);
  }
  return d;
}

// Without a readable current sample nothing is stored, and the previous reading stays for the next
// call.
std::optional<double> GetServerResourcesQuery::cpuPercent() const {
  std::optional<cpuSample> current = readCpuSample(m_->Proc);
  if (!current) return std::nullopt;
  cache::Store& store = *m_->App->Cache;
  cpuSample previous;
  // The current reading is stored before the found check, so the first call seeds the chain even
  // though it returns no figure.
  bool found = store.Get(kCpuKey, &previous);
  (void)store.Put(kCpuKey, ToValue(*current), kCpuTTL);
  if (!found) return std::nullopt;
  return cpuPercentBetween(previous, *current);
}

int64_t GetServerResourcesQuery::ffmpegProcesses() const {
  // Without a stream module, or with a failing status, the count is 0, so the record never fails
  // on MediaMTX.
  if (m_->Stream == nullptr) return 0;
  Result<stream::ServerStatusData> status = m_->Stream->GetServerStatus.Execute();
  if (!status.ok()) return 0;
  return countFfmpegPaths(*status);
}

}  // namespace vekplane::modules::server
