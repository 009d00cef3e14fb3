// The admin API's channel list over real HTTP on loopback: GET
// /api/admin/channel?per_page=100 over 10,000 channels (each linked to two
// of four transcode profiles, every fourth with a watermark image), at the
// first, middle and last page, each request on a new connection with the
// administrator's bearer token, MediaMTX played by the stand-in. Beside it,
// in the same run, what the records cost: a page of 100 channels with their
// profiles and status turned into records and encoded, against encoding the
// same records built beforehand. On SQLite, and on PostgreSQL when
// VEK_TEST_PG_URL is set. Prints figures; never passes or fails on them.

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
#include "config/config.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "httpx/json.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/user.h"
#include "modules/channel/module.h"
#include "modules/stream/module.h"
#include "testing/testing.h"
#include "wrk_nginx.h"
#include "dialects.h"

namespace {

using namespace vekplane;

// With 100 per page, the last page is 10,000 / 100 = 100, so the pages measured are 1, 50 and 100.
constexpr int kChannels = 10000;
constexpr int kPerPage = 100;
// Each round sends 20 requests, each on a connection of its own, so the figure printed is 20
// divided by the median round's seconds.
constexpr int kRequests = 20;   // per round
// One round builds and encodes 200 pages of 100 channels, which is 20,000 records.
constexpr int kEncodes = 200;   // pages per round

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "channel_api_bench: %s\n", msg.c_str());
  std::exit(1);
}

// The median of three rounds of fn(), in seconds.
double MedianSeconds(const std::function<void()>& fn) {
  // Three rounds are timed and sorted, and element 1 is the middle one, so one unusually slow or
  // fast round does not move the figure.
  std::vector<double> rounds;
  for (int r = 0; r < 3; ++r) {
    auto start = std::chrono::steady_clock::now();
    fn();
    rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[1];
}

void Bench(const std::string& dialect) {
  // The app's MediaMTX API and playback URLs both point at this fake, which is set to answer the
  // way MediaMTX does.
  fakes::FakeMediaMtx fake;
  fake.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
  testapp::Env env = {{"CACHE_STORE", "memory"},
                      {"STORAGE_PATH", vekplane::testing::TempDir()},
                      {"MEDIAMTX_API_URL", fake.URL()},
                      {"MEDIAMTX_PLAYBACK_URL", fake.URL()},
                      {"STREAM_PUBLIC_URL", "https://tv.example"}};
  std::unique_ptr<app::App> a = testapp::NewMigrated(dialect, env);
  if (!a) Die("boot failed");

  std::vector<int64_t> profiles;
  const char* suffixes[] = {"uhd", "hd", "sd", "ld"};
  for (int p = 0; p < 4; ++p) {
    models::Attrs attrs;
    // Bitrates fall by halves from the top profile: 8000 >> p gives 8000, 4000, 2000 and 1000
    // kbps.
    attrs.Set("name", suffixes[p]).Set("suffix", suffixes[p]).Set("video_bitrate_kbps", 8000 >> p);
    Result<int64_t> id = a->Q.Insert("transcode_profiles", attrs);
    if (!id.ok()) Die(id.error().Message());
    profiles.push_back(*id);
  }
  // All 10,000 channels and their profile links go in as one transaction.
  Error err = a->Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 1; i <= kChannels; ++i) {
      models::Attrs attrs;
      attrs.Set("name", "Channel " + std::to_string(i))
          .Set("slug", "channel-" + std::to_string(i))
          .Set("source_type", 1)
          .Set("stream_key", "key-" + std::to_string(i))
          .Set("sort_order", i);
      // Every channel whose number is a multiple of four gets a watermark, so 2,500 of the 10,000
      // have one.
      if (i % 4 == 0) attrs.Set("watermark_enabled", true).Set("watermark_path", "watermarks/x.png");
      VEK_TRY(int64_t id, tx.Insert("channels", attrs));
      // i % 2 picks uhd or hd, and the same index plus 2 picks sd or ld. For example, channel 3
      // gets hd and ld, and channel 4 gets uhd and sd.
      VEK_RETURN_IF_ERROR(models::SyncChannelProfiles(tx, id, {profiles[i % 2], profiles[i % 2 + 2]}));
    }
    return Error();
  });
  if (err) Die(err.Message());
  // On PostgreSQL, ANALYZE gives the planner statistics for the freshly loaded tables before
  // anything is timed. Its result is ignored.
  if (dialect == "pgsql") (void)a->Q.Exec("ANALYZE");

  models::Attrs u;
  u.Set("name", "ann").Set("email", "ann@example.test").Set("password", "x");
  Result<std::optional<models::User>> user = models::CreateUser(a->Q, u);
  if (!user.ok() || !user->has_value()) Die("no user");
  Result<models::NewToken> token = models::CreateToken(a->Q, **user, "bench");
  if (!token.ok()) Die(token.error().Message());
  // The header keeps its trailing CRLF so it can be spliced straight into the raw request below.
  const std::string auth = "Authorization: Bearer " + token->PlainTextToken + "\r\n";

  std::unique_ptr<kernel::Kernel> k = kernel::New(a.get(), "bench-installation");
  std::shared_ptr<http::Routes> routes = http::Build(k.get());
  auto server = std::make_unique<httpd::TestServer>(http::HandlerOf(routes));

  // Each call dials a new loopback connection and sends a request with Connection: close. It dies
  // on any failure or non-200 status and returns the body size.
  auto get = [&](int page) {
    Result<httpd::RawConn> c = httpd::RawConn::Dial(server->Port());
    if (!c.ok()) Die("dial");
    const std::string req = "GET /api/admin/channel?per_page=" + std::to_string(kPerPage) +
                            "&page=" + std::to_string(page) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                            "Connection: close\r\n\r\n";
    // Send returns an error value, and a true value means the send failed.
    if (c->Send(req)) Die("send");
    Result<httpd::RawResponse> r = c->ReadResponse(false);
    if (!r.ok() || r->Status != 200) Die("page " + std::to_string(page) + " failed");
    return r->Body.size();
  };
  const int last = kChannels / kPerPage;
  for (int page : {1, last / 2, last}) {
    // This first untimed request warms the path, and its body size is the one that gets printed.
    size_t bytes = get(page);  // warm
    const double s = MedianSeconds([&] {
      for (int i = 0; i < kRequests; ++i) get(page);
    });
    std::printf("%-7s GET page %3d of %d (100 channels, %zu bytes)  one client, new connections %8.1f requests/s\n",
                dialect.c_str(), page, last, bytes, kRequests / s);
    bench::WrkRun run;
    run.port = server->Port();
    run.path = "/api/admin/channel?per_page=" + std::to_string(kPerPage) + "&page=" + std::to_string(page);
    run.seconds = 5;
    // wrk takes the header without its CRLF, so the last two characters are dropped.
    run.headers = {auth.substr(0, auth.size() - 2)};
    // When RunWrk yields no figures, no wrk line is printed for that page.
    if (std::optional<bench::Figures> f = bench::RunWrk(run)) {
      std::printf("%-7s GET page %3d of %d  wrk -t4 -c64 keep-alive %8.1f requests/s  p50 %.1f ms  p99 %.1f ms  non-2xx %ld\n",
                  dialect.c_str(), page, last, f->rps, f->p50_ms, f->p99_ms, static_cast<long>(f->non2xx));
    }
  }

  // One page as the handler holds it before answering.
  modules::channel::ChannelListData in;
  in.PerPage = kPerPage;
  Result<models::Page<models::Channel>> page = k->Channels->ListChannels.Execute(in, true);
  if (!page.ok()) Die(page.error().Message());
  // Status is attached to the items before records are built, so the records carry the same data
  // the handler would encode.
  if (Error e = k->Stream->AttachChannelStatus.Execute(page->Items)) Die(e.Message());
  const http::resources::Resources& res = routes->C.Res;
  List prebuilt;
  // The records are built once, outside any timing, for the encode-only comparison.
  for (const models::Channel& ch : page->Items) prebuilt.emplace_back(res.Channel(ch));
  const Value built(prebuilt);

  size_t sink = 0;
  // Each page costs building 100 records plus one encode, inside a fresh List per page.
  const double both = MedianSeconds([&] {
    for (int r = 0; r < kEncodes; ++r) {
      const config::Pinned pinned;  // as the list handler does
      List items;
      items.reserve(page->Items.size());
      for (const models::Channel& ch : page->Items) items.emplace_back(res.Channel(ch));
      // The encoded sizes are summed into sink, which is checked at the end so the encoding work
      // is used.
      sink += httpx::Encode(Value(std::move(items)), httpx::APIEscaping).size();
    }
  });
  // This pass encodes only the prebuilt value, the same 100 records, with the same escaping.
  const double encodeOnly = MedianSeconds([&] {
    for (int r = 0; r < kEncodes; ++r) sink += httpx::Encode(built, httpx::APIEscaping).size();
  });
  // 200 pages times 100 items gives 20,000 records per round.
  const double records = static_cast<double>(kEncodes) * page->Items.size();
  std::printf("%-7s Resources::Channel + encode  %10.0f records/s\n", dialect.c_str(), records / both);
  // If the pair takes 0.10 s and encoding alone takes 0.04 s, the ratio is 2.50 and building is
  // 60% of the pair.
  std::printf("%-7s encode prebuilt records      %10.0f records/s  (ratio %.2f: building costs %.0f%% of the pair)\n",
              dialect.c_str(), records / encodeOnly, both / encodeOnly, 100.0 * (both - encodeOnly) / both);
  // With the same numbers, building costs 1.5 times the encoding: (0.10 − 0.04) / 0.04.
  std::printf("%-7s record building / encoding   %10.2f\n", dialect.c_str(), (both - encodeOnly) / encodeOnly);
  if (sink == 0) Die("nothing encoded");

  // The server is stopped before the routes and kernel it serves are released, and the app is
  // closed last.
  server.reset();
  routes.reset();
  k.reset();
  (void)a->Close();
}

}  // namespace

int main() {
  // Dialects always returns sqlite, and adds pgsql only when VEK_TEST_PG_URL is non-empty.
  const std::vector<std::string> dialects = vekplane::bench::Dialects();
  std::printf("%d channels; %d requests a round, %d pages encoded a round; medians of 3 rounds\n", kChannels,
              kRequests, kEncodes);
  for (const std::string& d : dialects) Bench(d);
  return 0;
}
