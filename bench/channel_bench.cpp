// The path-name resolution every viewer request and every MediaMTX hook call
// goes through, per call, beside a bare slug query on the same database in
// the same run: 1,000 channels, each linked to two of four transcode
// profiles, every fourth with an active watermark. The resolution reads no
// cache, so the cache store does not matter. PostgreSQL is measured on
// fresh tables and again after ANALYZE. On SQLite, and on PostgreSQL
// when VEK_TEST_PG_URL is set. Prints the times; it never passes or fails
// on them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testapp.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/channel/module.h"
#include "testing/testing.h"
#include "dialects.h"

namespace {

using namespace vekplane;

constexpr int kChannels = 1000;
constexpr int kCalls = 4000;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "channel_bench: %s\n", msg.c_str());
  std::exit(1);
}

// Microseconds per call of fn(i), the median of three rounds of kCalls.
double MicrosPerCall(const std::function<void(int)>& fn) {
  std::vector<double> rounds;
  for (int r = 0; r < 3; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) fn(i);
    rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                     kCalls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[1];
}

std::string Slug(int i) { return "channel-" + std::to_string(i % kChannels + 1); }

void Bench(const std::string& dialect) {
  testapp::Env env = {{"CACHE_STORE", "memory"}, {"STORAGE_PATH", vekplane::testing::TempDir()}};
  Result<std::unique_ptr<app::App>> made = app::New(testapp::Config(dialect, env));
  if (!made.ok()) Die("boot: " + made.error().Message());
  std::unique_ptr<app::App> a = std::move(made).value();
  if (auto applied = a->Migrate(); !applied.ok()) Die("migrate: " + applied.error().Message());

  std::vector<int64_t> profiles;
  const char* suffixes[] = {"uhd", "hd", "sd", "ld"};
  for (int p = 0; p < 4; ++p) {
    models::Attrs attrs;
    attrs.Set("name", suffixes[p]).Set("suffix", suffixes[p]).Set("video_bitrate_kbps", 8000 >> p);
    Result<int64_t> id = a->Q.Insert("transcode_profiles", attrs);
    if (!id.ok()) Die(id.error().Message());
    profiles.push_back(*id);
  }
  Error err = a->Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 1; i <= kChannels; ++i) {
      models::Attrs attrs;
      attrs.Set("name", "Channel " + std::to_string(i))
          .Set("slug", "channel-" + std::to_string(i))
          .Set("source_type", 1)
          .Set("stream_key", "key-" + std::to_string(i));
      if (i % 4 == 0) attrs.Set("watermark_enabled", true).Set("watermark_path", "watermarks/x.png");
      VEK_TRY(int64_t id, tx.Insert("channels", attrs));
      VEK_RETURN_IF_ERROR(models::SyncChannelProfiles(tx, id, {profiles[i % 2], profiles[i % 2 + 2]}));
    }
    return Error();
  });
  if (err) Die(err.Message());

  std::unique_ptr<modules::channel::Module> m = modules::channel::New(a.get(), nullptr, nullptr);
  auto resolve = [&](const std::string& leaf, bool want) {
    auto r = m->ResolvePathName.Execute(leaf);
    if (!r.ok()) Die(r.error().Message());
    if (r->has_value() != want) Die("unexpected result for " + leaf);
  };
  // PostgreSQL plans the profile join badly on tables it has never
  // analysed (the first minutes after a bulk import, until autovacuum runs),
  // so it is measured both ways.
  const int passes = dialect == "pgsql" ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    std::string label = dialect;
    if (pass == 1) {
      if (auto r = a->Q.Exec("ANALYZE"); !r.ok()) Die(r.error().Message());
      label += "+analyze";
    } else if (passes == 2) {
      label += "-fresh";
    }
    const char* d = label.c_str();
    const double bare = MicrosPerCall([&](int i) {
      auto row = a->Q.First("SELECT * FROM channels WHERE slug = ? AND deleted_at IS NULL", {Slug(i)});
      if (!row.ok() || !row->has_value()) Die("bare slug query failed");
    });
    const double ingest = MicrosPerCall([&](int i) { resolve(Slug(i), true); });
    const double rendition = MicrosPerCall([&](int i) { resolve(Slug(i) + (i % 2 ? "_uhd" : "_hd"), true); });
    const double watermark = MicrosPerCall([&](int i) { resolve(Slug(i * 4 + 3) + "_wm", true); });
    const double miss = MicrosPerCall([&](int i) { resolve("unknown-" + std::to_string(i), false); });
    const double missSuffix = MicrosPerCall([&](int i) { resolve(Slug(i) + "_xx", false); });

    std::printf("%-15s bare slug query          %8.1f us/call\n", d, bare);
    std::printf("%-15s resolve ingest           %8.1f us/call  (%.2fx the bare query)\n", d, ingest,
                ingest / bare);
    std::printf("%-15s resolve rendition        %8.1f us/call  (%.2fx)\n", d, rendition,
                rendition / bare);
    std::printf("%-15s resolve watermark output %8.1f us/call  (%.2fx)\n", d, watermark,
                watermark / bare);
    std::printf("%-15s resolve unknown name     %8.1f us/call  (%.2fx)\n", d, miss, miss / bare);
    std::printf("%-15s resolve unknown suffix   %8.1f us/call  (%.2fx)\n", d, missSuffix,
                missSuffix / bare);
  }
  (void)a->Close();
}

}  // namespace

int main() {
  const std::vector<std::string> dialects = vekplane::bench::Dialects();
  std::printf("%d channels, %d calls per figure (median of 3 rounds); two statements per hit (slug, then profiles), three for a suffix\n", kChannels, kCalls);
  for (const std::string& d : dialects) Bench(d);
  return 0;
}
