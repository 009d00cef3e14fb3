/*
 * Runs the server resources query over an App on SQLite with a memory cache, a stream module
 * talking to a fake MediaMTX, and a temporary folder in place of /proc. Build can replace the
 * whole stack with other environment values. WriteProc supplies the /proc files each test reads.
 * The test clock drives both the 3 s record cache and the 120 s CPU reading.
 */
#include "modules/server/get_server_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "clock/clock.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "modules/server/module.h"
#include "modules/stream/module.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"
#include "testing/testing.h"

namespace vekplane::modules::server {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The query over an App on SQLite with a memory cache, a stream module
// talking to the MediaMTX stand-in, and a fixture folder as /proc.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  // try_emplace keeps any value the test passes; only CACHE_STORE is forced to "memory".
  void Build(Env env) {
    env.try_emplace("MEDIAMTX_API_URL", fake_.URL());
    env.try_emplace("MEDIAMTX_TIMEOUT", "2");
    env["CACHE_STORE"] = "memory";
    env.try_emplace("STREAM_RECORDINGS_DIR", testing::TempDir());
    env.try_emplace("STORAGE_PATH", testing::TempDir());
    config::Config c = config::Load(
        [&env](std::string_view key) {
          auto it = env.find(key);
          return it == env.end() ? std::string() : it->second;
        },
        testing::TempDir());
    c.DB.Connection = "sqlite";
    c.DB.Database = testing::TempDir() + "/app.sqlite";
    // Module and stream are dropped before the new App replaces the one they point at.
    module_.reset();
    stream_.reset();
    Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    app_ = std::move(a).value();
    mediamtx_ = std::make_unique<services::MediaMtxClient>(app_->HTTP);
    tracker_ = std::make_unique<streamauth::support::ViewerSessionTracker>(app_->Cache.get());
    stream_ = stream::New(app_.get(), mediamtx_.get(), nullptr, nullptr, nullptr, tracker_.get());
    module_ = New(app_.get(), stream_.get());
    // Set after construction, so every figure is read from the fixture folder instead of the real
    // /proc.
    module_->Proc = proc_;
  }

  void WriteProc(const std::string& name, const std::string& content) {
    std::ofstream(proc_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }

  ServerResourcesData Get() {
    Result<ServerResourcesData> r = module_->GetServerResources.Execute();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ServerResourcesData{};
  }

  // Fixes the test clock, so cache lives are advanced by hand.
  clock::ScopedFakeTime time_{Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0})};
  fakes::FakeMediaMtx fake_;
  std::string proc_ = testing::TempDir();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<services::MediaMtxClient> mediamtx_;
  std::unique_ptr<streamauth::support::ViewerSessionTracker> tracker_;
  std::unique_ptr<stream::Module> stream_;
  std::unique_ptr<Module> module_;
};

TEST_F(ResourcesTest, CpuFigureChainsReadingsAndCacheHoldsTheRecord) {
  // Two more readings follow: idle 1060 of total 2100, which moves busy time by 40 of 100 ticks,
  // and then one past the CPU reading's life.
  WriteProc("stat", "cpu  400 0 600 1000 0 0 0 0\n");  // idle 1000, total 2000
  WriteProc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 4194304 kB\n");
  ServerResourcesData first = Get();
  EXPECT_FALSE(first.CpuPercent.has_value());  // no previous reading yet
  ASSERT_TRUE(app_->Cache->Has("stream:resources:cpu"));
  // MemTotal 16777216 kB is 16 GiB; minus MemAvailable 4194304 kB (4 GiB) leaves 12 GiB used.
  EXPECT_EQ(first.MemoryTotalBytes, int64_t{16} << 30);
  EXPECT_EQ(first.MemoryUsedBytes, int64_t{12} << 30);
  ASSERT_TRUE(first.MemoryPercent.has_value());
  EXPECT_DOUBLE_EQ(*first.MemoryPercent, 75.0);

  // Within the 3 s the record is the cached one, whatever /proc says now.
  WriteProc("stat", "cpu  440 0 600 1060 0 0 0 0\n");  // idle 1060, total 2100
  // Two seconds in, the 3 s record is still cached, so the new stat file is not read.
  time_.Advance(std::chrono::seconds(2));
  ServerResourcesData again = Get();
  EXPECT_EQ(ToValue(again), ToValue(first));

  // At 5 s the record has expired; the new reading is measured against the first one: (100-60)/100
  // = 40%.
  time_.Advance(std::chrono::seconds(3));
  ServerResourcesData later = Get();
  ASSERT_TRUE(later.CpuPercent.has_value());
  EXPECT_DOUBLE_EQ(*later.CpuPercent, 40.0);

  // More than 120 s later the previous reading has expired: no figure.
  WriteProc("stat", "cpu  900 0 600 1100 0 0 0 0\n");
  // The last reading was stored at 5 s and is gone by 126 s, so no figure comes back, though this
  // call stores a new one.
  time_.Advance(std::chrono::seconds(121));
  EXPECT_FALSE(Get().CpuPercent.has_value());
}

TEST_F(ResourcesTest, MissingSourcesGiveAbsentValues) {
  // An empty /proc folder, and a recordings folder that does not exist.
  Build({{"STREAM_RECORDINGS_DIR", testing::TempDir() + "/nope"}});
  // The folder holds no /proc files in this test.
  ServerResourcesData r = Get();
  EXPECT_FALSE(r.CpuPercent.has_value());
  // The core count stays at least 1 even with no /proc files.
  EXPECT_GE(r.CpuCores, 1);
  EXPECT_TRUE(r.LoadAverage.empty());
  EXPECT_FALSE(r.MemoryTotalBytes.has_value());
  EXPECT_FALSE(r.MemoryUsedBytes.has_value());
  EXPECT_FALSE(r.MemoryPercent.has_value());
  EXPECT_FALSE(r.UptimeSeconds.has_value());
  // The missing recordings folder leaves only the "app" disk.
  EXPECT_EQ(r.Disks.size(), 1u);
  EXPECT_TRUE(r.Disks.contains("app"));
  EXPECT_EQ(r.DisksObject().Keys(), std::vector<std::string>{"app"});
  EXPECT_TRUE(r.Platform.starts_with("Linux"));
}

TEST_F(ResourcesTest, CountsOnlineFfmpegFedPaths) {
  // Each path is built with online and available equal and a source type.
  auto path = [](std::string name, bool online, std::string source) {
    return Value(Map{{"name", Value(name)},
                     {"online", Value(online)},
                     {"available", Value(online)},
                     {"source", Value(Map{{"type", Value(source)}})}});
  };
  fake_.SetItems("/v3/paths/list", List{
                                       path("live/news_720p", true, "rtspSession"),
                                       path("live/news_wm", true, "srtConn"),
                                       path("live/news", true, "srtConn"),         // no "_"
                                       path("live/sport_hd", false, "rtspSession"),  // offline
                                       path("live/film_hd", true, "rtmpConn"),
                                   });
  // Only news_720p (rtspSession) and news_wm (srtConn) are online, fed by one of the two types,
  // and named with "_".
  EXPECT_EQ(Get().FfmpegProcesses, 2);
}

TEST_F(ResourcesTest, UnreachableMediaMtxCountsNoFfmpegPaths) {
  WriteProc("loadavg", "0.50 1.25 2.00 1/234 5678\n");
  WriteProc("uptime", "300.5 100\n");
  // The status call fails while the /proc figures are still read.
  fake_.Fail("/v3/info", 500);
  ServerResourcesData r = Get();
  EXPECT_EQ(r.FfmpegProcesses, 0);
  EXPECT_EQ(r.LoadAverage, (std::vector<double>{0.5, 1.25, 2.0}));
  // 300.5 s of uptime is reported as 300.
  EXPECT_EQ(r.UptimeSeconds, 300);
  EXPECT_FALSE(r.Hostname.empty());

  // With no stream module at all the count is 0 too.
  module_->Stream = nullptr;
  // Flushed because the previous record would otherwise still be served within its 3 s.
  app_->Cache->Flush();
  EXPECT_EQ(Get().FfmpegProcesses, 0);
}

TEST_F(ResourcesTest, RealProcIsPlausible) {
  // The real /proc, with no stream module so that no MediaMTX call is made.
  module_->Proc = "/proc";
  module_->Stream = nullptr;
  ServerResourcesData first = Get();
  EXPECT_GE(first.CpuCores, 1);
  EXPECT_EQ(first.LoadAverage.size(), 3u);
  for (double l : first.LoadAverage) EXPECT_GE(l, 0);
  ASSERT_TRUE(first.MemoryTotalBytes.has_value());
  EXPECT_GT(*first.MemoryTotalBytes, int64_t{64} << 20);
  ASSERT_TRUE(first.MemoryUsedBytes.has_value());
  EXPECT_LE(*first.MemoryUsedBytes, *first.MemoryTotalBytes);
  ASSERT_TRUE(first.MemoryPercent.has_value());
  EXPECT_GE(*first.MemoryPercent, 0);
  EXPECT_LE(*first.MemoryPercent, 100);
  ASSERT_TRUE(first.UptimeSeconds.has_value());
  EXPECT_GT(*first.UptimeSeconds, 0);
  EXPECT_FALSE(first.Hostname.empty());
  EXPECT_TRUE(first.Disks.contains("app"));

  // Let the kernel's counters move (they tick every 10 ms per processor),
  // then measure again past the cache time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The real sleep lets the kernel counters move; advancing 5 s on the test clock takes the call
  // past the 3 s record cache, so a second reading is taken.
  time_.Advance(std::chrono::seconds(5));
  ServerResourcesData second = Get();
  // The second call has the first reading to measure against, and the figure lies between 0 and
  // 100.
  ASSERT_TRUE(second.CpuPercent.has_value());
  EXPECT_GE(*second.CpuPercent, 0);
  EXPECT_LE(*second.CpuPercent, 100);
}

}  // namespace
}  // namespace vekplane::modules::server
