// Viewer admission under load, on SQLite (a file, with the program's
// journal defaults) and, when VEK_TEST_PG_URL is set, PostgreSQL; each on
// the memory and on the database cache store:
//   - the decision time of a known session (a line with a session limit) on
//     a path that 1, 1,000 and 4,000 other sessions watch: repeated within
//     one second (nothing to write), and one second later each time (its
//     sighting is written);
//   - new-session admissions per second with 64 concurrent clients, each of
//     its own line of two sessions, every request a new viewer (so each
//     admission past the first two evicts one).
// Prints the figures; never passes or fails on them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "models/access_token.h"
#include "modules/streamauth/testenv.h"
#include "dialects.h"

namespace {

using namespace vekplane;
using namespace vekplane::modules;
using Clock = std::chrono::steady_clock;
namespace testenv = streamauth::testenv;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "viewer_admission_bench: %s\n", msg.c_str());
  std::exit(1);
}

struct Spread {
  double median = 0, p90 = 0;
};

// Runs fn `n` times and gives its median and 90th percentile in ms.
Spread Time(int n, const std::function<void()>& fn) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

testenv::Stack* NewStack(const std::string& dialect, const std::string& store) {
  // Long viewer TTL: the fake clock moves a second per timed call, and the
  // other sessions must stay active throughout.
  auto* s = new testenv::Stack(dialect, store, {{"STREAM_VIEWER_TTL", "100000"}});
  if (!s->error.empty()) Die(s->error);
  return s;
}

void BenchKnownSession(const std::string& dialect, const std::string& store) {
  clock::ScopedFakeTime time(Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}));
  std::unique_ptr<testenv::Stack> s(NewStack(dialect, store));
  s->Channel("news", models::Attrs().Set("is_public", true));
  s->Token("known", {}, models::Attrs().Set("max_sessions", 4));
  Result<std::optional<channel::ResolvedPathData>> r = s->channels->ResolvePathName.Execute("news");
  if (!r.ok() || !*r) Die("resolve");
  const std::string path = (*r)->PathName();
  const std::string uri = "/live/known/news/index.m3u8";
  auto decide = [&] {
    Result<streamauth::GatewayDecisionData> d = s->auth->AuthorizeGatewayRequest.Execute(
        streamauth::GatewayAuthDataFromOriginalURI(uri, "203.0.113.7", "bench-player/1.0"));
    if (!d.ok() || !d->Allowed) Die("decision refused");
  };
  decide();
  int have = 1;  // the known session itself
  for (int sessions : {1, 1000, 4000}) {
    for (; have < sessions; ++have) {
      s->auth->Tracker->Touch(path, std::nullopt, "viewer-" + std::to_string(have));
    }
    if (s->auth->Tracker->CountForPath(path) != sessions) Die("count");
    const int n = sessions >= 4000 && store == "database" ? 200 : 1000;
    Spread same = Time(n, decide);
    Spread next = Time(n / 2, [&] {
      time.Advance(std::chrono::seconds(1));
      decide();
    });
    std::printf("%-6s %-8s known session, %4d on the path: same second median %.3f ms p90 %.3f   "
                "next second median %.3f ms p90 %.3f\n",
                dialect.c_str(), store.c_str(), sessions, same.median, same.p90, next.median, next.p90);
  }
}

void BenchNewSessions(const std::string& dialect, const std::string& store) {
  std::unique_ptr<testenv::Stack> s(NewStack(dialect, store));
  s->Channel("news", models::Attrs().Set("is_public", true));
  constexpr int kClients = 64;
  for (int i = 0; i < kClients; ++i) s->Token("line" + std::to_string(i), {}, models::Attrs().Set("max_sessions", 2));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      const std::string uri = "/live/line" + std::to_string(i) + "/news/index.m3u8";
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        Result<streamauth::GatewayDecisionData> d = s->auth->AuthorizeGatewayRequest.Execute(
            streamauth::GatewayAuthDataFromOriginalURI(uri, "198.51.100." + std::to_string(i),
                                                       "player " + std::to_string(n)));
        (d.ok() && d->Allowed ? admitted : refused)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (std::thread& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-6s %-8s new-session admissions, %d clients: %8.0f/s (%lld refused or failed)\n", dialect.c_str(),
              store.c_str(), kClients, admitted.load() / secs, static_cast<long long>(refused.load()));
}

}  // namespace

int main() {
  const std::vector<std::string> dialects = vekplane::bench::Dialects();
  const char* only = std::getenv("BENCH_ONLY");  // "known" or "new"
  for (const std::string& d : dialects) {
    for (const char* store : {"memory", "database"}) {
      if (only == nullptr || std::string(only) == "known") BenchKnownSession(d, store);
      if (only == nullptr || std::string(only) == "new") BenchNewSessions(d, store);
    }
  }
  return 0;
}
