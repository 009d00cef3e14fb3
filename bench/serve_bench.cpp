// The whole program under load: the built `vekplane serve` on a loopback
// port with SQLite in a temporary folder (migrated at boot, MediaMTX at a
// closed port), a private channel and two lines inserted behind its back,
// beside an nginx of its own answering `return 200`. Measured, in
// interleaved rounds (medians printed), with wrk -t4 -c64, keep-alive and
// "Connection: close":
//   - POST /api/internal/mediamtx/auth, an RTSP read of the private channel
//     by a usable line, as MediaMTX posts it;
//   - GET /api/internal/stream/auth, the front proxy's sub-request for a
//     line with a session limit, one viewer (a known session's repeat);
//   - GET /up, the health page (answered on a worker);
// each on the program defaults (SQLite, the database cache store) and on
// CACHE_STORE=memory, with nginx in the same rounds so that each ratio is
// taken under the same load; the load average is printed before and after.
// Then every target one call at a time, each on a new connection (as
// MediaMTX calls from one loop), and the resident memory of `serve` after
// boot. Figures only; nothing here passes or fails.
//
// VEK_BENCH_SECONDS sets each wrk run's length (default 5),
// VEK_BENCH_ROUNDS the number of rounds (default 3), VEK_BENCH_SERIAL the
// number of one-at-a-time calls (default 2000), VEK_BENCH_BINARY a copy of
// the executable to run instead of the built one (to compare builds).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbx/dbx.h"
#include "e2e/proc.h"
#include "httpd/raw_conn.h"
#include "testing/testing.h"
#include "wrk_nginx.h"

#ifndef VEKPLANE_BIN
#error "VEKPLANE_BIN must name the built vekplane executable"
#endif

using namespace vekplane;
using namespace std::chrono_literals;

namespace {

const std::string kLine = "BenchLineAbcdefgh0123456789";
const std::string kLimited = "BenchLimitedLine0123456789";
const std::string kHookBody =
    "{\"user\":\"\",\"password\":\"\",\"token\":\"\",\"ip\":\"10.1.2.3\",\"action\":\"read\","
    "\"path\":\"live/news\",\"protocol\":\"rtsp\",\"id\":\"7a4c0f62-31be-4d59-9f0e-2b8c1d6e5a90\","
    "\"query\":\"token=" + kLine + "\"}";
const std::string kSubURI = "/live/" + kLimited + "/news/index.m3u8";

// Resident set of process `pid` in KiB (VmRSS), 0 when unreadable.
size_t RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The system's load averages over 1, 5 and 15 minutes.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One `vekplane serve` on its own SQLite file, with the channel and lines.
struct Instance {
  std::string dir;
  int port = 0;
  std::unique_ptr<e2e::Child> child;
  size_t rss_boot_kib = 0;

  bool Start(const std::string& cache_store) {
    dir = testing::TempDir();
    port = bench::FreePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env = {
        {"DB_CONNECTION", "sqlite"},
        {"DB_DATABASE", dir + "/app.sqlite"},
        {"MEDIAMTX_API_URL", "http://127.0.0.1:" + std::to_string(bench::FreePort())},
        {"MEDIAMTX_TIMEOUT", "2"},
        {"LOG_LEVEL", "error"}};
    if (!cache_store.empty()) env["CACHE_STORE"] = cache_store;
    const char* binary = std::getenv("VEK_BENCH_BINARY");
    child = std::make_unique<e2e::Child>(std::vector<std::string>{"serve", "--listen", addr}, env, dir,
                                         binary != nullptr ? binary : "");
    if (!child->started() || !child->WaitForOutput("listening on " + addr + "\n", 30s)) {
      std::fprintf(stderr, "serve did not start:\n%s\n%s\n", child->Out().c_str(), child->Err().c_str());
      return false;
    }
    // After boot: the delayed first synchronisation has failed on the
    // closed port, nothing has been asked yet.
    std::this_thread::sleep_for(3s);
    rss_boot_kib = RssKiB(child->pid());
    Result<std::unique_ptr<dbx::DB>> db = dbx::OpenSqlite(dir + "/app.sqlite");
    if (!db.ok()) {
      std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
      return false;
    }
    const char* stamp = "'2026-01-01 00:00:00'";
    std::string sql[] = {
        std::string("INSERT INTO channels (name, slug, stream_key, source_type, is_public, created_at, "
                    "updated_at) VALUES ('News', 'news', 'key-news', 1, 0, ") +
            stamp + ", " + stamp + ")",
        "INSERT INTO access_tokens (name, token, created_at, updated_at) VALUES ('line', '" + kLine + "', " +
            stamp + ", " + stamp + ")",
        "INSERT INTO access_tokens (name, token, max_sessions, created_at, updated_at) VALUES ('limited', '" +
            kLimited + "', 1, " + stamp + ", " + stamp + ")",
    };
    for (const std::string& s : sql) {
      auto r = (*db)->Exec((*db)->Pool(), s);
      if (!r.ok()) {
        std::fprintf(stderr, "insert: %s\n", r.error().Message().c_str());
        return false;
      }
    }
    (void)(*db)->Close();
    return true;
  }

  void Stop() {
    if (child) {
      child->Signal(SIGTERM);
      (void)child->Wait(20s);
      child.reset();
    }
  }
};

struct Target {
  std::string name;
  int port = 0;
  std::string method, path, headers, body;  // for the one-at-a-time calls
  bench::WrkRun wrk;                        // port, path, headers, script; mode and length per run
  int expect_status = 0;
};

// `n` calls one after another, each on a new connection: p50 and p99 in ms,
// nullopt on a failure or an unexpected status.
std::optional<std::pair<double, double>> Serial(const Target& t, int n) {
  std::string req = t.method + " " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + t.headers;
  if (!t.body.empty()) req += "Content-Length: " + std::to_string(t.body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + t.body;
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    Result<httpd::RawConn> c = httpd::RawConn::Dial(t.port);
    if (!c.ok() || c->Send(req)) return std::nullopt;
    Result<httpd::RawResponse> r = c->ReadResponse();
    if (!r.ok()) return std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r->Status != t.expect_status) {
      std::fprintf(stderr, "%s: status %d, expected %d: %s\n", t.name.c_str(), r->Status, t.expect_status,
                   r->Body.c_str());
      return std::nullopt;
    }
  }
  return std::make_pair(bench::Quantile(ms, 0.5), bench::Quantile(ms, 0.99));
}

}  // namespace

int main() {
  int seconds = bench::EnvInt("VEK_BENCH_SECONDS", 5);
  int rounds = bench::EnvInt("VEK_BENCH_ROUNDS", 3);
  int serial = bench::EnvInt("VEK_BENCH_SERIAL", 2000);

  Instance mem, dflt;
  if (!mem.Start("memory") || !dflt.Start("")) return 1;
  bench::Nginx nginx(200);
  bool have_nginx = nginx.Start();
  std::printf("serve_bench: %d cores; vekplane serve on SQLite; wrk -t4 -c64 -d%ds, %d rounds; load average %s\n",
              bench::CoreCount(), seconds, rounds, LoadAverage().c_str());
  std::printf("idle RSS of serve after boot: %.1f MB (CACHE_STORE=memory), %.1f MB (default); goal < 15 MB\n",
              static_cast<double>(mem.rss_boot_kib) / 1024, static_cast<double>(dflt.rss_boot_kib) / 1024);
  if (!have_nginx) {
    std::printf("serve_bench: nginx not found or did not start (BENCH=1 scripts/install-deps installs "
                "nginx-light); ours alone\n");
  }

  std::string script = mem.dir + "/hook.lua";
  {
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.body = '" << kHookBody << "'\n";
  }
  std::vector<Target> targets;
  auto hook = [&](const std::string& name, int port) {
    Target t{name, port, "POST", "/api/internal/mediamtx/auth", "Content-Type: application/json\r\n", kHookBody, {}};
    t.wrk.port = port;
    t.wrk.path = t.path;
    t.wrk.script = script;
    t.expect_status = 204;
    return t;
  };
  auto sub = [&](const std::string& name, int port) {
    Target t{name, port, "GET", "/api/internal/stream/auth",
             "X-Original-URI: " + kSubURI + "\r\nX-Original-User-Agent: Player/1.0\r\n", "", {}};
    t.wrk.port = port;
    t.wrk.path = t.path;
    t.wrk.headers = {"X-Original-URI: " + kSubURI, "X-Original-User-Agent: Player/1.0"};
    t.expect_status = 204;
    return t;
  };
  auto up = [&](const std::string& name, int port) {
    Target t{name, port, "GET", "/up", "", "", {}};
    t.wrk.port = port;
    t.wrk.path = t.path;
    t.expect_status = 200;
    return t;
  };
  targets.push_back(hook("hook default", dflt.port));
  targets.push_back(hook("hook memory", mem.port));
  targets.push_back(sub("stream/auth default", dflt.port));
  targets.push_back(sub("stream/auth memory", mem.port));
  targets.push_back(up("up default", dflt.port));
  targets.push_back(up("up memory", mem.port));
  if (have_nginx) {
    Target n{"nginx", nginx.port, "GET", "/", "", "", {}};
    n.wrk.port = nginx.port;
    n.expect_status = 200;
    targets.push_back(n);
  }
  // Each answer once before the load: a wrong status here would make every
  // figure meaningless.
  for (const Target& t : targets) {
    if (!Serial(t, 1)) return 1;
  }

  const char* mode_names[2] = {"keep-alive", "close"};
  struct Series {
    std::vector<double> rps, p50, p99;
  };
  std::vector<std::vector<Series>> series(2, std::vector<Series>(targets.size()));
  for (int round = 1; round <= rounds; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      for (size_t i = 0; i < targets.size(); ++i) {
        bench::WrkRun run = targets[i].wrk;
        run.keep_alive = mode == 0;
        run.seconds = seconds;
        std::optional<bench::Figures> f = bench::RunWrk(run);
        if (!f) return 1;
        series[mode][i].rps.push_back(f->rps);
        series[mode][i].p50.push_back(f->p50_ms);
        series[mode][i].p99.push_back(f->p99_ms);
        std::printf("round %d %-10s %-20s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms%s\n", round, mode_names[mode],
                    targets[i].name.c_str(), f->rps, f->p50_ms, f->p99_ms,
                    f->non2xx > 0 ? ("  non-2xx " + std::to_string(f->non2xx)).c_str() : "");
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nload average after the load: %s\n", LoadAverage().c_str());
  std::printf("\nmedians over %d rounds (goals against nginx: keep-alive req/s >= 0.5x, close >= 0.8x, "
              "p99 <= 2x):\n", rounds);
  for (int mode = 0; mode < 2; ++mode) {
    const Series* n = have_nginx ? &series[mode].back() : nullptr;
    for (size_t i = 0; i < targets.size(); ++i) {
      const Series& s = series[mode][i];
      std::printf("%-10s %-20s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms", mode_names[mode], targets[i].name.c_str(),
                  bench::Median(s.rps), bench::Median(s.p50), bench::Median(s.p99));
      if (n != nullptr && &s != n && bench::Median(n->rps) > 0 && bench::Median(n->p99) > 0) {
        std::printf("  x nginx: req/s %.2f  p99 %.2f (nginx p99 %.3f ms)", bench::Median(s.rps) / bench::Median(n->rps),
                    bench::Median(s.p99) / bench::Median(n->p99), bench::Median(n->p99));
      }
      std::printf("\n");
    }
  }
  std::printf("\none call at a time, each on a new connection (%d calls):\n", serial);
  for (const Target& t : targets) {
    auto q = Serial(t, serial);
    if (!q) return 1;
    std::printf("%-20s p50 %7.3f ms  p99 %7.3f ms\n", t.name.c_str(), q->first, q->second);
    std::fflush(stdout);
  }
  std::printf("\nRSS of serve after the load: %.1f MB (memory), %.1f MB (default)\n",
              static_cast<double>(RssKiB(mem.child->pid())) / 1024,
              static_cast<double>(RssKiB(dflt.child->pid())) / 1024);
  nginx.Stop();
  mem.Stop();
  dflt.Stop();
  return 0;
}
