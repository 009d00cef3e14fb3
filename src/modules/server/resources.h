#ifndef VEKPLANE_MODULES_SERVER_RESOURCES_H_
#define VEKPLANE_MODULES_SERVER_RESOURCES_H_

// ServerResourcesData is one set of measures of the host: CPU load since the
// previous measure, processor count, load average, memory, the space of the
// measured directories, uptime, host name, platform and the number of
// ffmpeg-fed paths MediaMTX carries. Below it, the package functions that
// read each measure from the Linux /proc files (under a root folder given
// by the caller, "/proc" in production, a fixture folder in tests), with
// the sysctl command as the fallback for the processor count and the load
// average, and from the file-system statistics of each directory.
//
// Every reader degrades to the measure's absent value when its source
// cannot be read; none fails. Value types and pure functions (apart from
// the files and commands they read); any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace vekplane::modules::server {

struct DiskUsage {
  std::string Path;
  int64_t TotalBytes = 0;
  int64_t FreeBytes = 0;  // available to unprivileged users
  double UsedPercent = 0;  // one decimal
};

using DiskMap = std::map<std::string, DiskUsage, std::less<>>;

// JSON keys (the cache form): "cpu_percent", "cpu_cores", "load_average",
// "memory_total_bytes", "memory_used_bytes", "memory_percent", "disks"
// (name -> {"path", "total_bytes", "free_bytes", "used_percent"}),
// "uptime_seconds", "hostname", "platform", "ffmpeg_processes".
struct ServerResourcesData {
  std::optional<double> CpuPercent;  // 0 to 100, one decimal; none on a first measure
  int64_t CpuCores = 1;              // at least 1
  std::vector<double> LoadAverage;   // 1, 5 and 15 minutes, two decimals; empty when unknown
  std::optional<int64_t> MemoryTotalBytes;
  std::optional<int64_t> MemoryUsedBytes;
  std::optional<double> MemoryPercent;  // one decimal; none when the total is unknown or 0
  DiskMap Disks;                        // the measured directories by name
  std::optional<int64_t> UptimeSeconds;
  std::string Hostname;  // "" when unknown
  std::string Platform;  // "Linux · <compiler> <version>"
  int64_t FfmpegProcesses = 0;

  // "recordings" then "app", each only when measured, each an ordered
  // {"path", "total_bytes", "free_bytes", "used_percent"}.
  Object DisksObject() const;
};

// The cache form and back (found by cache::Remember through argument
// lookup). Decoding fails on a value of another shape.
Value ToValue(const ServerResourcesData& d);
bool FromValue(const Value& v, ServerResourcesData* out);

// The aggregate CPU counters of one reading, in the kernel's time units;
// cached as {"idle", "total"}.
struct cpuSample {
  int64_t Idle = 0;   // idle + iowait
  int64_t Total = 0;  // every field of the aggregate line
};
Value ToValue(const cpuSample& s);
bool FromValue(const Value& v, cpuSample* out);

// ---- package functions; `proc` is the folder holding the /proc files ----

// The aggregate "cpu " line of <proc>/stat; none when the file cannot be
// read or does not begin with it. Fields that are no integer count 0.
std::optional<cpuSample> readCpuSample(std::string_view proc);
// The busy share between two readings, 0..100 with one decimal; none unless
// the total grew.
std::optional<double> cpuPercentBetween(const cpuSample& previous, const cpuSample& current);

// "processor :" lines of <proc>/cpuinfo; else `sysctl -n hw.ncpu`; else the
// processors the process may use as counted at start; at least 1.
int64_t cpuCores(std::string_view proc);
// At most three fields of <proc>/loadavg (else of `sysctl -n vm.loadavg`
// without its braces), two decimals; empty when neither can be read.
std::vector<double> loadAverage(std::string_view proc);

struct memoryFigures {
  std::optional<int64_t> Total;
  std::optional<int64_t> Used;  // total - available, never below 0
};
// From MemTotal and MemAvailable (else MemFree) of <proc>/meminfo; both
// absent when MemTotal or both available figures are missing.
memoryFigures memory(std::string_view proc);

// The directories that exist and whose file system reports a size above 0.
DiskMap disks(const std::map<std::string, std::string, std::less<>>& dirs);

// Whole seconds of the first field of <proc>/uptime; none when the file
// cannot be read or is empty.
std::optional<int64_t> uptime(std::string_view proc);

// The operating system's host name; "" when it cannot be had.
std::string hostname();
// "Linux · " and the compiler that built the program with its version.
std::string platform();

// x rounded to `decimals` decimals, halves away from zero; 0 for a value
// that is not finite.
double roundTo(double x, int decimals);

}  // namespace vekplane::modules::server

#endif  // VEKPLANE_MODULES_SERVER_RESOURCES_H_
