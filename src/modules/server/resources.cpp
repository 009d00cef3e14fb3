/*
 * Reads host measures from files under a caller-given proc folder, from statvfs and gethostname,
 * and from the sysctl command as a fallback. It also converts ServerResourcesData and cpuSample to
 * and from the cache's Value form. Each reader returns an empty or default figure when its source
 * cannot be read, so callers never handle errors. Integer sums and products of file counters go
 * through addSat and mulSat, which clamp at the 64-bit limits instead of overflowing. CPU load
 * needs two readings: readCpuSample takes one, and cpuPercentBetween compares an earlier one with
 * a later one.
 */
#include "modules/server/resources.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sched.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "cache/store.h"

// posix_spawnp below passes this so the sysctl child inherits the server's environment, including
// the PATH used to find the program.
extern char** environ;

namespace vekplane::modules::server {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// a + b held within the 64-bit range (counters from a file can be anything).
int64_t addSat(int64_t a, int64_t b) {
  int64_t out = 0;
  // On overflow the sign of b decides the side, since only a positive b can push past the maximum.
  // For example, addSat(kInt64Max, 1) stays kInt64Max.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : std::numeric_limits<int64_t>::min();
  return out;
}

// The product is held within the 64-bit range. On overflow the result is the minimum when exactly
// one factor is negative, the maximum otherwise. memory relies on mulSat(kInt64Max, 1024) staying
// kInt64Max.
int64_t mulSat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : kInt64Max;
  return out;
}

// A double cut toward zero into the 64-bit range; 0 when not finite.
int64_t truncSat(double d) {
  if (!std::isfinite(d)) return 0;
  // The literal rounds to 2^63, one past the maximum, so every double that would not fit in int64
  // is caught here before the cast; -2^63 itself is exact.
  if (d >= 9223372036854775807.0) return kInt64Max;
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The statvfs counts are unsigned, so values above the int64 maximum clamp there rather than
// turning negative.
int64_t clampU64(unsigned long long v) {
  return v > static_cast<unsigned long long>(kInt64Max) ? kInt64Max : static_cast<int64_t>(v);
}

// A locale-independent white-space test, so field splitting does not change with the process
// locale.
bool isSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields of s separated by runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into s, so s must outlive the result. For example, "  a\tb " gives {"a", "b"};
  // an empty or all-space string gives an empty vector.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpaceASCII(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpaceASCII(s[i])) ++i;
    // This check skips the empty run left when s ends in white space.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Every failed read, missing file included, becomes nullopt; that is how each caller knows to fall
// back or report absence.
std::optional<std::string> readProc(std::string_view proc, std::string_view name) {
  base::DirFS fs{std::string(proc)};
  Result<std::string> data = fs.ReadFile(name);
  if (!data.ok()) return std::nullopt;
  return std::move(data).value();
}

// Runs `sysctl -n <key>` without a shell; its standard output when it exits
// with 0, none otherwise (also when the program is missing).
std::optional<std::string> sysctl(const char* key) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the child's only copy is the stdout made by
  // the dup2 action below.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // stdin and stderr go to /dev/null, so the child cannot wait on input or write into the server's
  // own error stream.
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, fds[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  std::array<char*, 4> argv = {const_cast<char*>("sysctl"), const_cast<char*>("-n"), const_cast<char*>(key),
                               nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sysctl", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // The parent drops its write end at once; while it held one, read below would never see
  // end-of-file.
  close(fds[1]);
  // A spawn that could not start returns here, after the read end is closed so no descriptor
  // leaks.
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  // The figures are a few bytes; anything far beyond is not sysctl's answer.
  constexpr size_t kMaxOutput = 64 * 1024;
  std::string out;
  char buf[4096];
  // The loop reads until end-of-file even past the cap, dropping the excess, so the child never
  // blocks on a full pipe before waitpid. out may exceed kMaxOutput by at most one buffer.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // waitpid reaps the child so it does not linger as a zombie, and retries when a signal
  // interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // Only a normal exit with status 0 counts; output read from a killed or failing child is
  // discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The processors this process may run on, counted once when the program
// starts.
int64_t countRuntimeCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This counts the processors in this process's affinity mask. hardware_concurrency is the
  // fallback, and it may report 0, which becomes 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int64_t>(n) : 1;
}
// It is computed during static initialisation, so affinity changes made later are not seen.
const int64_t kRuntimeCores = countRuntimeCores();

// ---- cache form helpers ----

template <class T>
bool readOptional(const Map& m, std::string_view key, std::optional<T>* out) {
  // A missing key or a JSON null resets the optional and succeeds. A present value that
  // cache::FromValue rejects fails the whole decode.
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) {
    out->reset();
    return true;
  }
  T v{};
  if (!cache::FromValue(it->second, &v)) return false;
  *out = v;
  return true;
}

template <class T>
bool readField(const Map& m, std::string_view key, T* out) {
  // A missing key leaves *out as it was, so a fresh struct keeps its defaults, such as CpuCores 1.
  // A null value is not special-cased here; it goes to cache::FromValue like any other value.
  auto it = m.find(key);
  if (it == m.end()) return true;
  return cache::FromValue(it->second, out);
}

Object diskObject(const DiskUsage& d) {
  // The keys are built in this fixed order, which is the order the DisksObject and ToValue output
  // carry.
  return Obj({"path", d.Path, "total_bytes", d.TotalBytes, "free_bytes", d.FreeBytes, "used_percent",
              d.UsedPercent});
}

}  // namespace

double roundTo(double x, int decimals) {
  if (!std::isfinite(x)) return 0;
  // For example, roundTo(66.666..., 1) gives round(666.66...) / 10 = 66.7; std::round sends halves
  // away from zero.
  double scale = std::pow(10.0, decimals);
  double r = std::round(x * scale) / scale;
  // If x * scale overflows to infinity, x is returned unrounded rather than infinity.
  return std::isfinite(r) ? r : x;
}

Object ServerResourcesData::DisksObject() const {
  Object out;
  // The order is fixed as "recordings" then "app", whatever the map's order, and any other name is
  // left out.
  for (std::string_view name : {"recordings", "app"}) {
    auto it = Disks.find(name);
    if (it != Disks.end()) out.Set(name, diskObject(it->second));
  }
  return out;
}

Value ToValue(const ServerResourcesData& d) {
  Object disks;
  // Unlike DisksObject, this includes every disk under its own name, in the map's sorted key
  // order.
  for (const auto& [name, usage] : d.Disks) disks.Set(name, diskObject(usage));
  return Obj({"cpu_percent", d.CpuPercent, "cpu_cores", d.CpuCores, "load_average", d.LoadAverage,
              "memory_total_bytes", d.MemoryTotalBytes, "memory_used_bytes", d.MemoryUsedBytes,
              "memory_percent", d.MemoryPercent, "disks", std::move(disks), "uptime_seconds",
              d.UptimeSeconds, "hostname", d.Hostname, "platform", d.Platform, "ffmpeg_processes",
              d.FfmpegProcesses});
}

bool FromValue(const Value& v, ServerResourcesData* out) {
  const Map* m = v.if_map();
  if (m == nullptr) return false;
  // Decoding fills a local copy and assigns *out only after every field succeeds, so a failed
  // decode leaves *out untouched.
  ServerResourcesData d;
  if (!readOptional(*m, "cpu_percent", &d.CpuPercent) || !readField(*m, "cpu_cores", &d.CpuCores) ||
      !readField(*m, "load_average", &d.LoadAverage) ||
      !readOptional(*m, "memory_total_bytes", &d.MemoryTotalBytes) ||
      !readOptional(*m, "memory_used_bytes", &d.MemoryUsedBytes) ||
      !readOptional(*m, "memory_percent", &d.MemoryPercent) ||
      !readOptional(*m, "uptime_seconds", &d.UptimeSeconds) || !readField(*m, "hostname", &d.Hostname) ||
      !readField(*m, "platform", &d.Platform) || !readField(*m, "ffmpeg_processes", &d.FfmpegProcesses)) {
    return false;
  }
  // An absent or null "disks" leaves Disks empty. A non-map value, or any entry that is not a map,
  // fails the decode.
  if (auto it = m->find("disks"); it != m->end() && !it->second.is_null()) {
    const Map* disks = it->second.if_map();
    if (disks == nullptr) return false;
    for (const auto& [name, dv] : *disks) {
      const Map* dm = dv.if_map();
      if (dm == nullptr) return false;
      DiskUsage u;
      if (!readField(*dm, "path", &u.Path) || !readField(*dm, "total_bytes", &u.TotalBytes) ||
          !readField(*dm, "free_bytes", &u.FreeBytes) || !readField(*dm, "used_percent", &u.UsedPercent)) {
        return false;
      }
      d.Disks.emplace(name, std::move(u));
    }
  }
  *out = std::move(d);
  return true;
}

Value ToValue(const cpuSample& s) { return Obj({"idle", s.Idle, "total", s.Total}); }

bool FromValue(const Value& v, cpuSample* out) {
  const Map* m = v.if_map();
  if (m == nullptr) return false;
  cpuSample s;
  if (!readField(*m, "idle", &s.Idle) || !readField(*m, "total", &s.Total)) return false;
  *out = s;
  return true;
}

std::optional<cpuSample> readCpuSample(std::string_view proc) {
  std::optional<std::string> data = readProc(proc, "stat");
  if (!data) return std::nullopt;
  std::string_view line(*data);
  // Only the first line is examined. The trailing space rejects "cpu0", so a file that opens with
  // a per-core line gives none.
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  std::vector<std::string_view> f = fields(line);
  cpuSample s;
  // The index starts at 1 to skip the "cpu" label, and fields 4 and 5 are idle and iowait. For
  // example, "cpu  500 0 540 1000 60 0 ..." gives Idle 1000+60 = 1060 and Total 2100.
  for (size_t i = 1; i < f.size(); ++i) {
    Result<int64_t> n = base::ParseInt(f[i]);
    int64_t value = n.ok() ? *n : 0;
    if (i == 4 || i == 5) s.Idle = addSat(s.Idle, value);  // idle, iowait
    s.Total = addSat(s.Total, value);
  }
  return s;
}

std::optional<double> cpuPercentBetween(const cpuSample& previous, const cpuSample& current) {
  // An unchanged or shrinking total (no time passed, or counters reset) gives none, which also
  // keeps dt from being 0 below.
  if (current.Total <= previous.Total) return std::nullopt;
  double dt = static_cast<double>(current.Total) - static_cast<double>(previous.Total);
  double didle = static_cast<double>(current.Idle) - static_cast<double>(previous.Idle);
  // For example, prev {1000, 2000} and cur {1060, 2100} give dt 100 and didle 60, so (100 - 60) /
  // 100 = 40%.
  double pct = (dt - didle) / dt * 100;
  if (!(pct >= 0)) pct = 0;  // NaN too
  if (pct > 100) pct = 100;
  return roundTo(pct, 1);
}

int64_t cpuCores(std::string_view proc) {
  if (std::optional<std::string> info = readProc(proc, "cpuinfo")) {
    // With (?m), ^ matches at each line start, so an indented "  processor" does not count.
    // "processors :" does not count either, because only spaces may come before the colon.
    // "processor: 2" counts.
    static const RE2 kProcessor(R"((?m)^processor\s*:)");
    re2::StringPiece rest(*info);
    int64_t n = 0;
    while (RE2::FindAndConsume(&rest, kProcessor)) ++n;
    if (n > 0) return n;
  }
  if (std::optional<std::string> out = sysctl("hw.ncpu")) {
    Result<int64_t> n = base::ParseInt(base::TrimSpace(*out));
    // A sysctl answer counts only when it parses as a positive integer.
    if (n.ok() && *n > 0) return *n;
  }
  // This is the last fallback, and it is at least 1.
  return kRuntimeCores;
}

std::vector<double> loadAverage(std::string_view proc) {
  std::string data;
  if (std::optional<std::string> file = readProc(proc, "loadavg")) {
    data = std::move(*file);
  } else if (std::optional<std::string> out = sysctl("vm.loadavg")) {
    std::string_view s = base::TrimSpace(*out);
    while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
    data = std::string(s);
  } else {
    return {};
  }
  std::vector<double> out;
  for (std::string_view f : fields(data)) {
    // Only the 1, 5 and 15 minute figures are kept; loadavg's further fields such as "1/234 5678"
    // are dropped.
    if (out.size() == 3) break;
    Result<double> x = base::ParseFloat(f);
    // A field that does not parse counts 0. For example, 0.125 becomes 0.13, because 12.5 rounds
    // away from zero.
    out.push_back(roundTo(x.ok() ? *x : 0, 2));
  }
  return out;
}

memoryFigures memory(std::string_view proc) {
  std::optional<std::string> data = readProc(proc, "meminfo");
  if (!data) return {};
  // The name must start a line and the number must be followed by kB, so " MemTotal:" on an
  // indented line is not found.
  static const RE2 kLine(R"((?m)^(MemTotal|MemAvailable|MemFree):\s+(\d+)\s*kB)");
  std::map<std::string, int64_t, std::less<>> found;
  re2::StringPiece rest(*data);
  std::string name, digits;
  while (RE2::FindAndConsume(&rest, kLine, &name, &digits)) {
    Result<int64_t> kb = base::ParseInt(digits);
    // A repeated name keeps its last value. Digits that fail to parse count as kInt64Max, and the
    // multiplication by 1024 then saturates at kInt64Max.
    found[name] = mulSat(kb.ok() ? *kb : kInt64Max, 1024);
  }
  auto total = found.find("MemTotal");
  if (total == found.end()) return {};
  auto avail = found.find("MemAvailable");
  // MemAvailable is preferred because it is checked first; MemFree is used only when it is
  // missing.
  if (avail == found.end()) avail = found.find("MemFree");
  if (avail == found.end()) return {};
  int64_t used = total->second - avail->second;  // both non-negative: no overflow
  // For example, MemTotal 100 kB with MemAvailable 200 kB gives Used 0, not a negative figure.
  return memoryFigures{total->second, used < 0 ? 0 : used};
}

DiskMap disks(const std::map<std::string, std::string, std::less<>>& dirs) {
  DiskMap out;
  for (const auto& [name, dir] : dirs) {
    std::error_code ec;
    // The error_code overload does not throw, so a missing path or a plain file is simply skipped.
    if (!std::filesystem::is_directory(dir, ec)) continue;
    struct statvfs st {};
    if (statvfs(dir.c_str(), &st) != 0) continue;
    // f_blocks and f_bavail are counted in f_frsize units; f_bsize is used when f_frsize reports
    // 0.
    int64_t bsize = clampU64(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    int64_t blocks = clampU64(st.f_blocks), avail = clampU64(st.f_bavail);
    int64_t total = mulSat(blocks, bsize);
    // A file system reporting zero blocks or a zero block size is skipped, which also keeps the
    // division below away from 0.
    if (total <= 0) continue;
    int64_t free = mulSat(avail, bsize);
    // The used space is computed in double so it cannot overflow. For example, bsize 4096, blocks
    // 1000 and avail 400 give 600 × 4096 of 4096000 bytes, so 60.0%.
    double used = avail > blocks ? 0 : static_cast<double>(bsize) * static_cast<double>(blocks - avail);
    double pct = used / static_cast<double>(total) * 100;
    out.emplace(name, DiskUsage{dir, total, free, roundTo(pct, 1)});
  }
  return out;
}

std::optional<int64_t> uptime(std::string_view proc) {
  std::optional<std::string> data = readProc(proc, "uptime");
  if (!data) return std::nullopt;
  std::vector<std::string_view> f = fields(*data);
  if (f.empty()) return std::nullopt;
  // For example, "12345.67 999.00" gives 12345. A non-numeric first field gives 0, not none; only
  // a file with no fields gives none.
  Result<double> secs = base::ParseFloat(f[0]);
  return truncSat(secs.ok() ? *secs : 0);
}

std::string hostname() {
  char buf[256] = {};
  // The zero-filled buffer and the one byte held back keep the string terminated even when a long
  // name is truncated without one.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string platform() {
#if defined(__clang__)
  return "Linux · clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "Linux · gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "Linux · C++";
#endif
}

}  // namespace vekplane::modules::server
