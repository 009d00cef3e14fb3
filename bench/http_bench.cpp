// Throughput and latency of the HTTP server answering 204 on loopback, beside
// nginx answering the same on the same machine in the same run: wrk with 4
// threads and 64 connections, once with keep-alive and once with a new
// connection per request ("Connection: close"), in interleaved rounds so that
// a noisy neighbour hits both alike. Ours answers on its non-blocking fast
// path (the InlineHandler, as the hook and playlist routes do); the same
// answer from a Handler on the worker pool is measured beside it. nginx is Debian's nginx-light, run with
// its own configuration and pid file in a temporary folder; without it only
// our figures are printed. Run under `taskset -c 0,1` for the 2-core figures.
//
// VEK_BENCH_SECONDS sets each run's length (default 10), VEK_BENCH_ROUNDS the
// number of rounds (default 3).
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpd/raw_conn.h"
#include "httpd/server.h"
#include "wrk_nginx.h"

using namespace vekplane;

namespace {

using bench::CoreCount;
using bench::EnvInt;
using bench::Figures;
using bench::Median;
using bench::Nginx;

size_t RssKiB() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Opens `n` connections to `port` from a child process (whose descriptors
// do not count against ours), each after one request and answer, and keeps
// them idle until `release` is written to. Returns the child's pid, or -1.
pid_t HoldIdleConnections(int port, int n, int* ready_fd, int* release_fd) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    std::vector<httpd::RawConn> conns;
    conns.reserve(static_cast<size_t>(n));
    int opened = 0;
    for (int i = 0; i < n; ++i) {
      auto c = httpd::RawConn::Dial(port);
      if (!c.ok() || c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") || !c->ReadResponse().ok()) break;
      conns.push_back(std::move(*c));
      ++opened;
    }
    if (::write(ready[1], &opened, sizeof opened) != sizeof opened) ::_exit(1);
    char c;
    if (::read(release[0], &c, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  *ready_fd = ready[0];
  *release_fd = release[1];
  return pid;
}

}  // namespace

int main() {
  int seconds = EnvInt("VEK_BENCH_SECONDS", 10);
  int rounds = EnvInt("VEK_BENCH_ROUNDS", 3);

  auto answer = [](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(204); };
  httpd::ServerOptions opts;
  opts.inline_handler = [answer](httpd::ResponseWriter& w, httpd::Request& r) {
    answer(w, r);
    return true;
  };
  httpd::Server server(opts, answer);
  httpd::Server pool_server(httpd::ServerOptions{}, answer);
  for (httpd::Server* s : {&server, &pool_server}) {
    if (Error err = s->Listen("127.0.0.1:0")) {
      std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
      return 1;
    }
  }
  size_t rss_start = RssKiB();
  Nginx nginx;
  bool have_nginx = nginx.Start();
  std::printf("http_bench: %d cores; ours io_threads=%d workers=%d (defaults); wrk -t4 -c64 -d%ds, %d rounds\n",
              CoreCount(), server.IOThreads(), server.Workers(), seconds, rounds);
  if (!have_nginx) std::printf("http_bench: nginx not found or did not start (BENCH=1 scripts/install-deps installs nginx-light); ours alone\n");

  struct Series {
    std::vector<double> rps, p50, p99;
  };
  // [mode][0 = ours, 1 = nginx, 2 = ours on the worker pool]
  Series series[2][3];
  const char* who_names[3] = {"ours", "nginx", "pool"};
  const char* mode_names[2] = {"keep-alive", "close"};
  for (int round = 1; round <= rounds; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      for (int who = 0; who < 3; ++who) {
        if (who == 1 && !have_nginx) continue;
        int port = who == 0 ? server.Port() : who == 1 ? nginx.port : pool_server.Port();
        bench::WrkRun run;
        run.port = port;
        run.keep_alive = mode == 0;
        run.seconds = seconds;
        std::optional<Figures> f = bench::RunWrk(run);
        if (!f) return 1;
        Series& s = series[mode][who];
        s.rps.push_back(f->rps);
        s.p50.push_back(f->p50_ms);
        s.p99.push_back(f->p99_ms);
        std::printf("round %d %-10s %-5s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", round, mode_names[mode],
                    who_names[who], f->rps, f->p50_ms, f->p99_ms);
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nmedians over %d rounds:\n", rounds);
  for (int mode = 0; mode < 2; ++mode) {
    const Series& o = series[mode][0];
    std::printf("%-10s ours  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", mode_names[mode], Median(o.rps),
                Median(o.p50), Median(o.p99));
    const Series& q = series[mode][2];
    std::printf("%-10s pool  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", mode_names[mode], Median(q.rps),
                Median(q.p50), Median(q.p99));
    if (!have_nginx) continue;
    const Series& n = series[mode][1];
    std::printf("%-10s nginx %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", mode_names[mode], Median(n.rps),
                Median(n.p50), Median(n.p99));
    std::printf("%-10s ratio ours/nginx: req/s %.2f  p99 %.2f\n", mode_names[mode],
                Median(n.rps) > 0 ? Median(o.rps) / Median(n.rps) : 0.0,
                Median(n.p99) > 0 ? Median(o.p99) / Median(n.p99) : 0.0);
  }
  // Memory: at rest after the load, with 10,000 idle connections, and after
  // they have gone.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  size_t rss_rest = RssKiB();
  int ready_fd = -1, release_fd = -1;
  pid_t holder = HoldIdleConnections(server.Port(), 10000, &ready_fd, &release_fd);
  if (holder > 0) {
    int opened = 0;
    if (::read(ready_fd, &opened, sizeof opened) != sizeof opened) opened = 0;
    size_t rss_idle = RssKiB();
    char c = 1;
    if (::write(release_fd, &c, 1) != 1) std::perror("release");
    int status;
    ::waitpid(holder, &status, 0);
    ::close(ready_fd);
    ::close(release_fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t rss_after = RssKiB();
    std::printf("\nmemory: RSS %zu KiB at start, %zu KiB at rest after the load; %d idle connections: %zu KiB "
                "(%.1f KiB each); %zu KiB once they closed\n",
                rss_start, rss_rest, opened, rss_idle,
                opened > 0 ? static_cast<double>(rss_idle - std::min(rss_idle, rss_rest)) / opened : 0.0, rss_after);
  }
  nginx.Stop();
  (void)server.Shutdown(std::chrono::seconds(2));
  (void)pool_server.Shutdown(std::chrono::seconds(2));
  return 0;
}
