/*
 * These are table-driven tests of the host-measure readers. Each case writes fixture files into a
 * temporary folder and passes that folder as the proc root. They cover parsing of stat, loadavg,
 * meminfo, cpuinfo and uptime, the CPU percent arithmetic, and disk statistics of real temporary
 * directories. They also cover the key order of DisksObject and a round trip through the cache
 * form. A fixture with no files checks each reader's absent value.
 */
#include "modules/server/resources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/testing.h"

namespace vekplane::modules::server {
namespace {

// A folder standing in for /proc, holding only the files a case writes.
class ProcFixture {
 public:
  ProcFixture() : dir_(testing::TempDir()) {}
  void Write(const std::string& name, const std::string& content) {
    // Truncating lets a second Write to the same name replace the content entirely. The temporary
    // stream closes at the end of the statement, before any reader opens the file.
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(CpuSampleTest, ReadsTheAggregateLine) {
  struct Case {
    std::string stat;
    std::optional<int64_t> idle, total;
  };
  // In the second case, "x" counts 0 and only field 4 is idle, so Idle 100 and Total 10+0+5+100 =
  // 115.
  const std::vector<Case> cases = {
      {"cpu  500 0 540 1000 60 0 0 0 0 0\ncpu0 1 2 3 4 5\n", 1060, 2100},
      // A field that is no integer counts 0; short lines leave iowait out.
      {"cpu  10 x 5 100\n", 100, 115},
      {"cpu0 500 0 540 1000 60\n", std::nullopt, std::nullopt},  // not the aggregate line first
      {"intr 1 2 3\ncpu  1 2 3 4 5\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ProcFixture proc;
    proc.Write("stat", c.stat);
    std::optional<cpuSample> s = readCpuSample(proc.Dir());
    // Presence is compared first, so the value checks dereference only when both sides hold a
    // value.
    ASSERT_EQ(s.has_value(), c.total.has_value()) << c.stat;
    if (s) {
      EXPECT_EQ(s->Idle, *c.idle) << c.stat;
      EXPECT_EQ(s->Total, *c.total) << c.stat;
    }
  }
  ProcFixture empty;
  // With no stat file at all, the reader gives none.
  EXPECT_FALSE(readCpuSample(empty.Dir()).has_value());
}

TEST(CpuSampleTest, PercentBetweenReadings) {
  struct Case {
    cpuSample prev, cur;
    std::optional<double> want;
  };
  // {1001, 2003} gives dt 3 and didle 1, so 2/3 = 66.67, shown as 66.7. {1200, 2100} gives didle
  // 200 against dt 100, so -100% clamps to 0.
  const std::vector<Case> cases = {
      {{1000, 2000}, {1060, 2100}, 40.0},
      {{1000, 2000}, {1000, 2003}, 100.0},
      {{1000, 2000}, {1001, 2003}, 66.7},  // one decimal, halves away from zero
      {{1000, 2000}, {1200, 2100}, 0.0},   // idle grew more than the total: limited to 0
      {{1000, 2000}, {1000, 2000}, std::nullopt},
      {{1000, 2000}, {500, 1000}, std::nullopt},  // counters reset
  };
  for (const Case& c : cases) {
    std::optional<double> got = cpuPercentBetween(c.prev, c.cur);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.cur.Idle << "/" << c.cur.Total;
    if (got) {
      // EXPECT_DOUBLE_EQ tolerates the few units of last-place error that the rounding division
      // can leave.
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(LoadAverageTest, ThreeFieldsWithTwoDecimals) {
  struct Case {
    std::string content;
    std::vector<double> want;
  };
  // "0.125 abc 3.999" gives 0.13, 0 for the non-number and 4.0. The fourth and fifth fields of the
  // first line are dropped, and a one-field file gives one value.
  const std::vector<Case> cases = {
      {"0.50 1.25 2.00 1/234 5678\n", {0.5, 1.25, 2.0}},
      {"0.125 abc 3.999\n", {0.13, 0, 4.0}},
      {"1.5\n", {1.5}},
      {"", {}},
  };
  for (const Case& c : cases) {
    ProcFixture proc;
    proc.Write("loadavg", c.content);
    EXPECT_EQ(loadAverage(proc.Dir()), c.want) << c.content;
  }
  // No file: the fallback command has no such key on Linux, so the list is
  // empty rather than absent.
  ProcFixture empty;
  EXPECT_TRUE(loadAverage(empty.Dir()).empty());
}

TEST(MemoryTest, TotalAndUsed) {
  constexpr int64_t GiB = int64_t{1} << 30;
  struct Case {
    std::string meminfo;
    std::optional<int64_t> total, used;
  };
  // 16777216 kB × 1024 is 16 GiB. In the first case, MemAvailable 4194304 kB (4 GiB) wins over
  // MemFree, so Used is 12 GiB; the second case has no MemAvailable and uses MemFree.
  const std::vector<Case> cases = {
      {"MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n", 16 * GiB,
       12 * GiB},
      {"MemTotal:       16777216 kB\nMemFree:         4194304 kB\nBuffers: 1 kB\n", 16 * GiB, 12 * GiB},
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", 100 * 1024, 0},  // never below 0
      {"MemFree: 100 kB\nMemAvailable: 200 kB\n", std::nullopt, std::nullopt},
      {"MemTotal: 100 kB\nBuffers: 5 kB\n", std::nullopt, std::nullopt},
      {" MemTotal: 100 kB\nMemFree: 5 kB\n", std::nullopt, std::nullopt},  // names start a line
  };
  for (const Case& c : cases) {
    ProcFixture proc;
    proc.Write("meminfo", c.meminfo);
    memoryFigures m = memory(proc.Dir());
    EXPECT_EQ(m.Total, c.total) << c.meminfo;
    EXPECT_EQ(m.Used, c.used) << c.meminfo;
  }
  ProcFixture empty;
  // With no meminfo file, both figures are absent.
  EXPECT_FALSE(memory(empty.Dir()).Total.has_value());
}

TEST(CoresAndUptimeTest, ReadFromProc) {
  ProcFixture proc;
  // Three lines match: two with a tab before the colon and "processor: 2". The indented line and
  // "processors" do not, so the count is 3.
  proc.Write("cpuinfo",
             "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n\nprocessor: 2\n  processor : 9\n"
             "processors : 7\n");
  EXPECT_EQ(cpuCores(proc.Dir()), 3);
  proc.Write("cpuinfo", "model name : x\n");
  // With no processor line the answer comes from sysctl or the runtime count, which varies by
  // host, so only the lower bound is checked.
  EXPECT_GE(cpuCores(proc.Dir()), 1);  // none listed: the runtime's count

  struct Case {
    std::string content;
    std::optional<int64_t> want;
  };
  // "oops 1" gives 0 because the first field fails to parse; a file of only a newline has no
  // fields and gives none.
  const std::vector<Case> cases = {{"12345.67 999.00\n", 12345}, {"oops 1\n", 0}, {"\n", std::nullopt}};
  for (const Case& c : cases) {
    proc.Write("uptime", c.content);
    EXPECT_EQ(uptime(proc.Dir()), c.want) << c.content;
  }
  ProcFixture empty;
  EXPECT_FALSE(uptime(empty.Dir()).has_value());
}

TEST(DisksTest, OnlyExistingDirectories) {
  std::string dir = testing::TempDir();
  std::string file = dir + "/plain-file";
  std::ofstream(file) << "x";
  // The path list holds an existing directory, a missing path and a plain file; only the directory
  // is measured.
  DiskMap d = disks({{"app", dir}, {"recordings", dir + "/missing"}, {"file", file}});
  ASSERT_EQ(d.size(), 1u);
  const DiskUsage& app = d.at("app");
  EXPECT_EQ(app.Path, dir);
  EXPECT_GT(app.TotalBytes, 0);
  EXPECT_GE(app.FreeBytes, 0);
  EXPECT_LE(app.FreeBytes, app.TotalBytes);
  EXPECT_GE(app.UsedPercent, 0);
  EXPECT_LE(app.UsedPercent, 100);
  // The used percent must already sit on a tenth, that is, equal itself rounded to one decimal.
  EXPECT_DOUBLE_EQ(app.UsedPercent, std::round(app.UsedPercent * 10) / 10);

  ServerResourcesData r;
  r.Disks = d;
  Object o = r.DisksObject();
  ASSERT_EQ(o.Keys(), std::vector<std::string>{"app"});
  EXPECT_EQ(o.Get("app")->if_object()->Keys(),
            (std::vector<std::string>{"path", "total_bytes", "free_bytes", "used_percent"}));

  r.Disks["recordings"] = DiskUsage{"/recordings", 10, 5, 50};
  r.Disks["zzz"] = DiskUsage{"/other", 10, 5, 50};
  // "zzz" is dropped, and "recordings" comes before "app" even though the map sorts "app" first.
  EXPECT_EQ(r.DisksObject().Keys(), (std::vector<std::string>{"recordings", "app"}));
}

TEST(ResourcesDataTest, CacheFormRoundTrips) {
  ServerResourcesData d;
  d.CpuPercent = 12.3;
  d.CpuCores = 8;
  d.LoadAverage = {0.5, 1.25, 2};
  d.MemoryTotalBytes = int64_t{1} << 34;
  d.MemoryUsedBytes = 12345;
  d.MemoryPercent = 75;
  d.Disks["app"] = DiskUsage{"/var/app", 1000, 400, 60};
  d.UptimeSeconds = 99;
  d.Hostname = "host";
  d.Platform = platform();
  d.FfmpegProcesses = 2;
  // The cache reads every number back as a double and objects as maps.
  Value stored = ToValue(d);
  ServerResourcesData back;
  // ToMap gives the map shape that FromValue accepts, the shape the comment above says the cache
  // hands back.
  ASSERT_TRUE(FromValue(Value(stored.if_object()->ToMap()), &back));
  // Re-encoding the decoded copy and comparing it with the original checks that every field, disks
  // included, survived.
  EXPECT_EQ(ToValue(back), stored);

  ServerResourcesData empty;
  empty.CpuPercent.reset();
  ServerResourcesData emptyBack;
  // A default struct encodes nulls and an empty list, which decode back to absent values and an
  // empty load average.
  ASSERT_TRUE(FromValue(Value(ToValue(empty).if_object()->ToMap()), &emptyBack));
  EXPECT_FALSE(emptyBack.CpuPercent.has_value());
  EXPECT_FALSE(emptyBack.MemoryTotalBytes.has_value());
  EXPECT_TRUE(emptyBack.LoadAverage.empty());
  // A string is not a map, so decoding fails.
  EXPECT_FALSE(FromValue(Value("text"), &emptyBack));
}

TEST(PlatformTest, NamesLinuxAndTheCompiler) {
  std::string p = platform();
  EXPECT_TRUE(p.starts_with("Linux \u00b7 ")) << p;
  EXPECT_GT(p.size(), std::string("Linux \u00b7 ").size());
}

}  // namespace
}  // namespace vekplane::modules::server
