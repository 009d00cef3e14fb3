// The statistics module's two heavy paths: one sampling tick over 1,000
// enabled channels against the MediaMTX stand-in (a quarter of them with two
// renditions, every path listed), and the history and traffic queries over
// 7 days of samples for 100 channels (one global and 100 channel rows per
// minute: 1,018,080 rows). On SQLite, and on PostgreSQL when VEK_TEST_PG_URL
// is set. Prints the times; it never passes or fails on them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testapp.h"
#include "clock/clock.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/stats_sample.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "modules/server/module.h"
#include "modules/setting/settings.h"
#include "modules/stats/module.h"
#include "modules/stream/module.h"
#include "modules/stream/teststack.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"
#include "services/telegram.h"
#include "testing/testing.h"
#include "dialects.h"

namespace {

using namespace vekplane;
using namespace vekplane::modules;

// Every fourth channel also gets the two profiles, so 250 channels add two rendition paths each
// and a listing holds 1,000 + 500 = 1,500 path items.
constexpr int kTickChannels = 1000;
constexpr int kHistoryChannels = 100;
constexpr int64_t kHistoryDays = 7;
constexpr int64_t kSpacing = 60;  // seconds between two stored ticks

// Any failed setup step or query ends the whole run with status 1, so no time is ever printed for
// a path that broke.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "stats_bench: %s\n", msg.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// Wall time of one call in fractional milliseconds, taken on the monotonic steady_clock.
double Millis(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median of `runs` timings of fn.
double Median(int runs, const std::function<void()>& fn) {
  // Sorts the timings and takes index size/2: with runs = 5 that is index 2, the third fastest.
  // runs must be at least one, or the index is out of range.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(Millis(fn));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Every module the tick uses, over a fresh database of the dialect.
struct Stack {
  // Declared first, so it is built before the constructor reads fake.URL() and destroyed after the
  // app that talks to it.
  fakes::FakeMediaMtx fake;
  std::unique_ptr<app::App> app;
  std::unique_ptr<stream::StreamStack> base;  // the stream module and its collaborators
  std::unique_ptr<server::Module> server;
  std::unique_ptr<stats::Module> stats;

  // Each Stack boots its own app on a fresh database of the dialect and migrates it before any
  // module is built. Boot or migration failure ends the run.
  explicit Stack(const std::string& dialect) {
    testapp::Env env = {{"MEDIAMTX_API_URL", fake.URL()},
                                                           {"MEDIAMTX_PLAYBACK_URL", fake.URL()},
                                                           {"CACHE_STORE", "memory"},
                                                           {"APP_KEY", "stats bench key"},
                                                           {"STORAGE_PATH", vekplane::testing::TempDir()},
                                                           {"STREAM_RECORDINGS_DIR", vekplane::testing::TempDir()}};
    config::Config c = testapp::Config(dialect, env);
    Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
    if (!a.ok()) Die("boot: " + a.error().Message());
    app = std::move(a).value();
    Result<std::vector<std::string>> applied = app->Migrate();
    if (!applied.ok()) Die("migrate: " + applied.error().Message());
    base = std::make_unique<stream::StreamStack>(app.get());
    server = server::New(app.get(), base->stream.get());
    stats = stats::New(app.get(), base->stream.get(), server.get(), base->tracker.get(),
                       base->events.get(), base->settings.get(), base->telegram.get());
    // Points the stream module at the stats module's traffic query, so this can only run once
    // stats exists.
    base->stream->TrafficTotals = &stats->GetTrafficTotals;
  }
  // Stats is released before the app it was built over is closed. A close error is ignored.
  ~Stack() {
    stats.reset();
    if (app) (void)app->Close();
  }
};

// One entry of the fake /v3/paths/list. bytesSent is twice bytesReceived, so bytes = 2000 gives
// 4000 sent. The one WebRTC reader is named after the path.
Value PathItem(const std::string& name, bool online, int64_t bytes) {
  return Value(Map{{"name", Value(name)},
                   {"ready", Value(online)},
                   {"source", Value(Map{{"type", Value("rtmpConn")}})},
                   {"bytesReceived", Value(bytes)},
                   {"bytesSent", Value(bytes * 2)},
                   {"readers", Value(List{Value(Map{{"type", Value("webRTCSession")}, {"id", Value(name)}})})}});
}

// Seeds two profiles and 1,000 enabled channels. Times the first tick alone, then gives the mean
// (not median) of five later ticks, each 15 fake seconds apart.
void BenchTick(const std::string& dialect, clock::ScopedFakeTime& time) {
  Stack s(dialect);
  std::vector<int64_t> profiles;
  for (const char* suffix : {"hd", "sd"}) {
    models::Attrs p;
    // The first letter picks the bitrate: hd gets 3000 kbps and sd gets 1000.
    p.Set("name", suffix).Set("suffix", suffix).Set("video_bitrate_kbps", suffix[0] == 'h' ? 3000 : 1000);
    Result<int64_t> id = s.app->Q.Insert("transcode_profiles", p);
    if (!id.ok()) Die("profile: " + id.error().Message());
    profiles.push_back(*id);
  }
  // One transaction for all 1,000 inserts. The first failing insert returns its error and Check
  // ends the run.
  Check(s.app->Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 0; i < kTickChannels; ++i) {
      models::Attrs a;
      std::string slug = "ch" + std::to_string(i);
      a.Set("name", "Channel " + std::to_string(i)).Set("slug", slug).Set("stream_key", "key-" + slug);
      a.Set("source_type", 1).Set("is_enabled", true);
      VEK_TRY(int64_t id, tx.Insert("channels", a));
      // The same i % 4 == 0 test as the listing, so exactly the channels with profiles show _hd
      // and _sd paths.
      if (i % 4 == 0) VEK_RETURN_IF_ERROR(models::SyncChannelProfiles(tx, id, profiles));
    }
    return Error();
  }),
        "channels");

  // Rebuilds the listing for a round. Byte counters grow with the round (ingest 1000 in round 0,
  // 4000 in round 3), so each tick sees larger totals than the last.
  auto list = [&](int round) {
    List paths;
    for (int i = 0; i < kTickChannels; ++i) {
      std::string ingest = "live/ch" + std::to_string(i);
      // A tenth of the channels change state between rounds: transitions.
      bool online = (i % 10 == 0) ? (round % 2 == 0) : true;
      paths.push_back(PathItem(ingest, online, 1000 * (round + 1)));
      if (i % 4 == 0) {
        paths.push_back(PathItem(ingest + "_hd", online, 500 * (round + 1)));
        paths.push_back(PathItem(ingest + "_sd", online, 200 * (round + 1)));
      }
    }
    s.fake.SetItems("/v3/paths/list", std::move(paths));
    // Dropping both cache keys makes the next tick read the new listing instead of a cached
    // status.
    s.app->Cache->Forget("stream:status");
    s.app->Cache->Forget("stream:resources");
  };

  double first = 0, steady = 0;
  // In round 0 the 100 channels with i % 10 == 0 start offline, since the round is even.
  list(0);
  // A tick that stores no sample counts as a failure, not as a fast time.
  first = Millis([&] {
    Result<std::optional<models::StatsSample>> r = s.stats->RecordStatsSample.Execute();
    if (!r.ok() || !r->has_value()) Die("tick: " + (r.ok() ? std::string("nothing stored") : r.error().Message()));
  });
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    // Odd rounds put those 100 channels online and even rounds take them offline, so every timed
    // round flips exactly 100 channels.
    time.Advance(std::chrono::seconds(15));
    list(round);
    steady += Millis([&] {
      Result<std::optional<models::StatsSample>> r = s.stats->RecordStatsSample.Execute();
      if (!r.ok() || !r->has_value()) Die("tick: " + (r.ok() ? std::string("nothing stored") : r.error().Message()));
    });
  }
  std::printf("%-7s tick over %d channels    first %9.1f ms   next (100 transitions each) %9.1f ms\n",
              dialect.c_str(), kTickChannels, first, steady / kRounds);
}

// The 100 channels are seeded without is_enabled. The queries then run over a bulk-loaded week of
// rows.
void BenchHistory(const std::string& dialect, clock::ScopedFakeTime& time) {
  Stack s(dialect);
  std::vector<int64_t> ids;
  Check(s.app->Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 0; i < kHistoryChannels; ++i) {
      models::Attrs a;
      std::string slug = "h" + std::to_string(i);
      a.Set("name", slug).Set("slug", slug).Set("stream_key", "key-" + slug).Set("source_type", 1);
      VEK_TRY(int64_t id, tx.Insert("channels", a));
      ids.push_back(id);
    }
    return Error();
  }),
        "channels");

  // Multi-row inserts: loading a million rows one statement at a time would
  // measure the loading, not the queries.
  const Time now = time.Get();
  // 7 × 86400 / 60 = 10,080 ticks, each with 1 global and 100 channel rows, gives 1,018,080 rows.
  const int64_t ticks = kHistoryDays * 86400 / kSpacing;
  // 500 rows × 9 placeholders = 4,500 bound values per statement.
  constexpr size_t kPerStatement = 500;
  std::string sql;
  dbx::Args args;
  int64_t rows = 0;
  // Runs the pending statement and clears sql and args even when it fails. With nothing pending it
  // does nothing, so the last call never sends an empty INSERT.
  auto flush = [&](models::Q& tx) -> Error {
    if (args.empty()) return Error();
    Result<dbx::ExecResult> r = tx.Exec(sql, args);
    sql.clear();
    args.clear();
    return r.ok() ? Error() : r.error();
  };
  double load = Millis([&] {
    Check(s.app->Q.Transaction([&](models::Q tx) -> Error {
      for (int64_t t = 0; t < ticks; ++t) {
        // Spaced a minute apart and ending before now: t = 0 is 10,080 minutes (7 days) back, and
        // the last tick is 60 s before now.
        Time at = now.AddSeconds(-(ticks - t) * kSpacing);
        // c = -1 is the global row, stored with a null channel_id.
        for (int c = -1; c < kHistoryChannels; ++c) {
          // The first tuple opens a new statement with the INSERT header. Later tuples are joined
          // with a comma.
          sql += sql.empty() ? "INSERT INTO stats_samples (channel_id, sampled_at, channels_online, viewers, "
                               "ingress_kbps, egress_kbps, ingress_bytes, egress_bytes, cpu_percent) VALUES "
                             : ",";
          sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
          const bool global = c < 0;
          std::optional<int64_t> channelID;
          if (!global) channelID = ids[static_cast<size_t>(c)];
          args.emplace_back(channelID);
          args.emplace_back(at);
          // Global rows claim all 100 channels online, and channel rows claim 1.
          args.emplace_back(int64_t{global ? kHistoryChannels : 1});
          args.emplace_back(int64_t{(t + c) % 50});
          args.emplace_back(int64_t{2500});
          args.emplace_back(int64_t{5000});
          // Only global rows carry byte counters and a CPU figure. Channel rows store 0 bytes and
          // a null cpu.
          args.emplace_back(int64_t{global ? 18750000 : 0});
          args.emplace_back(int64_t{global ? 37500000 : 0});
          std::optional<double> cpu;
          if (global) cpu = 12.5;
          args.emplace_back(cpu);
          ++rows;
          // Flushes at 500 rows. 1,018,080 rows make 2,036 full statements plus 80 rows for the
          // final flush.
          if (args.size() >= kPerStatement * 9) VEK_RETURN_IF_ERROR(flush(tx));
        }
      }
      return flush(tx);
    }),
          "samples");
  });
  std::printf("%-7s loaded %lld samples in %.0f ms\n", dialect.c_str(), static_cast<long long>(rows), load);

  // 168 h covers all seven loaded days.
  stats::StatsHistoryData global;
  global.Hours = 168;
  global.Buckets = 120;
  double g = Median(5, [&] {
    Result<Object> h = s.stats->GetStatsHistory.Execute(global);
    if (!h.ok()) Die("history: " + h.error().Message());
  });
  // A copy of the global query, narrowed to the middle channel, ids[50].
  stats::StatsHistoryData channel = global;
  channel.ChannelID = ids[kHistoryChannels / 2];
  double c = Median(5, [&] {
    Result<Object> h = s.stats->GetStatsHistory.Execute(channel);
    if (!h.ok()) Die("history: " + h.error().Message());
  });
  stats::StatsHistoryData day;
  day.Hours = 24;
  day.Buckets = 48;
  double d = Median(5, [&] {
    Result<Object> h = s.stats->GetStatsHistory.Execute(day);
    if (!h.ok()) Die("history: " + h.error().Message());
  });
  double tt = Median(5, [&] {
    Result<Object> t = s.stats->GetTrafficTotals.Execute();
    if (!t.ok()) Die("traffic: " + t.error().Message());
  });
  std::printf("%-7s history 168 h global %8.1f ms   one channel %8.1f ms   24 h global %8.1f ms   "
              "traffic totals %8.1f ms   (medians of 5)\n",
              dialect.c_str(), g, c, d, tt);
}

}  // namespace

// One fake clock for all runs. Each BenchTick advances it by 5 × 15 = 75 s, so later stacks start
// at a later now.
int main() {
  clock::ScopedFakeTime time(Time::FromCivil(base::Civil{2026, 3, 8, 12, 0, 0, 0}));
  const std::vector<std::string> dialects = vekplane::bench::Dialects();
  for (const std::string& d : dialects) {
    BenchTick(d, time);
    BenchHistory(d, time);
  }
  return 0;
}
