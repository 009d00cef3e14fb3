// Viewer access on its hot paths, on SQLite and (when VEK_TEST_PG_URL is
// set) PostgreSQL:
//   - viewer decisions per second on one thread for a tokened "/live"
//     request (parse and Execute; the token has bouquets and a session
//     limit), with the tracker on the memory and on the database cache
//     store, beside the baseline: the same lookups alone (path resolution,
//     cached token lookup, bouquet load), without parsing or the tracker;
//   - hook decisions per second for a tokened RTSP read;
//   - the M3U of a line reaching 1,000 channels with two profiles each.
// Prints the figures; never passes or fails on them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "models/access_token.h"
#include "modules/playlist/module.h"
#include "modules/streamauth/testenv.h"
#include "dialects.h"

namespace {

using namespace vekplane;
using namespace vekplane::modules;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "streamauth_bench: %s\n", msg.c_str());
  std::exit(1);
}

double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs fn for about two seconds (at least 20 times) and gives the rate per
// second.
double Rate(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  double s = 0;
  do {
    for (int i = 0; i < 20; ++i) fn();
    n += 20;
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (s < 2.0);
  return n / s;
}

void BenchDecisions(const std::string& dialect, const std::string& store) {
  streamauth::testenv::Stack s(dialect, store);
  if (!s.error.empty()) Die(s.error);
  std::vector<int64_t> first, second;
  for (int i = 0; i < 20; ++i) (i < 10 ? first : second).push_back(s.Channel("ch" + std::to_string(i)));
  s.LinkProfiles(first[3], {s.Profile("hd", 3000), s.Profile("sd", 1000)});
  s.Token("benchtoken", {s.Bouquet("a", first), s.Bouquet("b", second)},
          models::Attrs().Set("max_sessions", 4));
  const std::string uri = "/live/benchtoken/ch3/index.m3u8";

  auto decide = [&] {
    Result<streamauth::GatewayDecisionData> d = s.auth->AuthorizeGatewayRequest.Execute(
        streamauth::GatewayAuthDataFromOriginalURI(uri, "203.0.113.7", "bench-player/1.0"));
    if (!d.ok() || !d->Allowed) Die("decision refused");
  };
  auto lookups = [&] {
    Result<std::optional<channel::ResolvedPathData>> r = s.channels->ResolvePathName.Execute("ch3");
    Result<std::optional<models::AccessToken>> t = s.tokens->FindUsableAccessToken.Execute("benchtoken");
    if (!r.ok() || !t.ok() || !*t) Die("lookup failed");
    if (Error e = models::LoadBouquets(s.app->Q, std::span(&**t, 1))) Die(e.Message());
  };
  auto hook = [&] {
    streamauth::MediaMtxAuthData d{.IP = "203.0.113.7", .Action = "read", .Path = "live/ch3", .Protocol = "rtsp",
                                   .Query = "token=benchtoken"};
    Result<bool> r = s.auth->AuthorizeMediaMtxRequest.Execute(d);
    if (!r.ok() || !*r) Die("hook refused");
  };
  decide();
  lookups();
  double decisions = Rate(decide);
  double baseline = Rate(lookups);
  double hooks = Rate(hook);
  std::printf("%-6s %-8s viewer decisions %8.0f/s   baseline (the same lookups alone) %8.0f/s   "
              "hook reads %8.0f/s\n",
              dialect.c_str(), store.c_str(), decisions, baseline, hooks);
}

void BenchPlaylist(const std::string& dialect) {
  streamauth::testenv::Stack s(dialect, "memory");
  if (!s.error.empty()) Die(s.error);
  std::vector<int64_t> profiles = {s.Profile("hd", 3000), s.Profile("sd", 1000)};
  std::vector<int64_t> ids;
  Error err = s.app->Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 0; i < 1000; ++i) {
      models::Attrs a;
      std::string slug = "ch" + std::to_string(i);
      a.Set("name", "Channel " + std::to_string(i)).Set("slug", slug).Set("stream_key", "key-" + slug);
      a.Set("source_type", 1).Set("is_enabled", true).Set("group_title", "Group").Set("sort_order", i % 7);
      VEK_TRY(int64_t id, tx.Insert("channels", a));
      VEK_RETURN_IF_ERROR(models::SyncChannelProfiles(tx, id, profiles));
      ids.push_back(id);
    }
    return Error();
  });
  if (err) Die(err.Message());
  s.Token("line", {s.Bouquet("all", ids)});
  Result<std::optional<models::AccessToken>> token = s.tokens->FindUsableAccessToken.Execute("line");
  if (!token.ok() || !*token) Die("token");
  std::unique_ptr<playlist::Module> pl = playlist::New(s.app.get(), s.base->stream.get());
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < 7; ++i) {
    ms.push_back(1000 * Seconds([&] {
      Result<std::string> text = pl->BuildPlaylist.Execute(&**token);
      if (!text.ok()) Die(text.error().Message());
      bytes = text->size();
    }));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-6s M3U of 1,000 channels x 2 profiles: median %.1f ms (%zu bytes)\n", dialect.c_str(),
              ms[ms.size() / 2], bytes);
}

}  // namespace

int main() {
  clock::ScopedFakeTime time(Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}));
  const std::vector<std::string> dialects = vekplane::bench::Dialects();
  for (const std::string& d : dialects) {
    for (const char* store : {"memory", "database"}) BenchDecisions(d, store);
    BenchPlaylist(d);
  }
  return 0;
}
