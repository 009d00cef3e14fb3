// The full path synchronisation of 1,000 channels (each with two transcode
// profiles and a watermark, so four MediaMTX paths apiece, a third of them
// recording) against the MediaMTX stand-in in its "like MediaMTX" mode, on
// SQLite: the first run against an empty server and a second, unchanged
// run. Prints the time and the number of control-API calls of each; it
// never passes or fails on them. The listing alone is timed too: most of an
// unchanged run is the stand-in building and the client decoding the 40
// pages of the listing, not the comparison.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/stream/module.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"

namespace {

using namespace vekplane;

constexpr int kChannels = 1000;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "stream_sync_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vek-stream-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  return tmpl;
}

void Seed(app::App& a) {
  std::vector<int64_t> profiles;
  for (auto [suffix, kbps] : {std::pair{"hd", 4000}, std::pair{"sd", 1200}}) {
    models::Attrs p;
    p.Set("name", suffix).Set("suffix", suffix).Set("video_bitrate_kbps", kbps);
    Result<int64_t> id = a.Q.Insert("transcode_profiles", p);
    if (!id.ok()) Die(id.error().Message());
    profiles.push_back(*id);
  }
  Error err = a.Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 0; i < kChannels; ++i) {
      const std::string slug = "ch" + std::to_string(i);
      models::Attrs c;
      c.Set("name", "Channel " + std::to_string(i)).Set("slug", slug).Set("stream_key", "key-" + slug);
      if (i % 2 == 0) {
        c.Set("source_type", 1);
      } else {
        c.Set("source_type", 2).Set("source_url", "rtsp://origin.example/" + slug);
      }
      c.Set("watermark_enabled", true).Set("watermark_path", "watermarks/logo.png");
      if (i % 3 == 0) c.Set("dvr_enabled", true).Set("dvr_retention_hours", 72);
      VEK_TRY(int64_t id, tx.Insert("channels", c));
      VEK_RETURN_IF_ERROR(models::SyncChannelProfiles(tx, id, profiles));
    }
    return Error();
  });
  if (err) Die(err.Message());
}

void Run(const char* what, fakes::FakeMediaMtx& fake, modules::stream::Module& m) {
  fake.ClearRequests();
  auto start = std::chrono::steady_clock::now();
  Result<modules::stream::SyncResult> r = m.SyncAllChannels.Execute();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Message());
  std::map<std::string, int> actions;
  for (const auto& [name, action] : r->ToMap()) ++actions[action];
  std::string summary;
  for (const auto& [action, n] : actions) summary += " " + action + "=" + std::to_string(n);
  std::printf("%-15s %9.1f ms   %5zu API calls   %zu paths:%s\n", what, ms, fake.Requests().size(), r->Len(),
              summary.c_str());
}

}  // namespace

int main() {
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  const std::string dir = TempDir();
  const std::string url = fake.URL();
  config::Config c = config::Load(
      [&](std::string_view key) -> std::string {
        if (key == "MEDIAMTX_API_URL") return url;
        if (key == "CACHE_STORE") return "memory";
        return "";
      },
      dir);
  c.DB.Connection = "sqlite";
  c.DB.Database = dir + "/bench.sqlite";
  Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
  if (!a.ok()) Die(a.error().Message());
  if (Result<std::vector<std::string>> m = (*a)->Migrate(); !m.ok()) Die(m.error().Message());
  Seed(**a);

  services::MediaMtxClient mediamtx((*a)->HTTP);
  modules::streamauth::support::ViewerSessionTracker tracker((*a)->Cache.get());
  std::unique_ptr<modules::stream::Module> m =
      modules::stream::New(a->get(), &mediamtx, nullptr, nullptr, nullptr, &tracker);

  std::printf("full sync of %d channels (2 profiles and a watermark each)\n", kChannels);
  Run("first run", fake, *m);
  Run("unchanged run", fake, *m);

  // The stand-in's share of the unchanged run: the listing alone.
  fake.ClearRequests();
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<Map>> listed = mediamtx.ListPathConfigs();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!listed.ok()) Die(listed.error().Message());
  std::printf("%-15s %9.1f ms   %5zu API calls   %zu configurations\n", "listing alone", ms,
              fake.Requests().size(), listed->size());
  (void)(*a)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
