// The standalone gateway relaying HLS beside a tuned nginx reverse proxy, in
// one run on the same machine. Debian's nginx-light plays the media server:
// it serves a 1 MiB segment and a small playlist from a temporary folder.
// In front of it, under the same wrk load (4 threads, 64 connections):
//   - the gateway (its decision remembered, so each request is relayed from
//     the I/O thread over kept-alive upstream connections);
//   - nginx as the front proxy of a non-standalone install: kept-alive
//     upstreams, auth_request to our internal stream-auth endpoint (which
//     decides every request), proxy_pass to the media server.
// Figures: segment MiB/s and requests/s with the gateway/nginx ratio, and
// the playlist's p99 beside the media server asked directly. Then 1,000
// concurrent viewers through the gateway, each fetching a playlist or a
// segment every second (a playlist and a segment every 2 s), with this
// process's RSS at the start, its peak and after the viewers leave.
//
// VEK_BENCH_SECONDS sets each run's length (default 10). Without nginx or
// wrk (BENCH=1 scripts/install-deps) it prints why and stops.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/testapp.h"
#include "gateway/gateway.h"
#include "http/routes.h"
#include "httpd/server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "wrk_nginx.h"

using namespace vekplane;

namespace {

size_t RssKiB() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

std::string MakeMediaFolder() {
  char tmpl[] = "/tmp/vek-bench-media-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  std::string dir = tmpl;
  // nginx's workers may run as another user than this process.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  std::filesystem::create_directories(dir + "/live/news");
  std::ofstream seg(dir + "/live/news/seg.ts", std::ios::binary);
  std::string mib(1 << 20, '\0');
  for (size_t i = 0; i < mib.size(); i += 188) mib[i] = 0x47;
  seg << mib;
  std::ofstream pl(dir + "/live/news/index.m3u8");
  pl << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:100\n";
  for (int i = 100; i < 106; ++i) pl << "#EXTINF:2.000,\nseg" << i << ".ts\n";
  return dir;
}

struct Row {
  const char* what;
  std::optional<bench::Figures> f;
};

void PrintFigures(const char* label, const std::optional<bench::Figures>& f, double mib_per_answer) {
  if (!f) {
    std::printf("  %-34s failed\n", label);
    return;
  }
  std::printf("  %-34s %10.0f req/s", label, f->rps);
  if (mib_per_answer > 0) std::printf(" %9.0f MiB/s", f->rps * mib_per_answer);
  std::printf("   p50 %7.3f ms   p99 %7.3f ms", f->p50_ms, f->p99_ms);
  if (f->non2xx > 0) std::printf("   non-2xx %ld", f->non2xx);
  std::printf("\n");
}

}  // namespace

int main() {
  const int seconds = bench::EnvInt("VEK_BENCH_SECONDS", 10);
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::printf("gateway bench: wrk is not installed (BENCH=1 scripts/install-deps)\n");
    return 0;
  }
  std::string media_dir = MakeMediaFolder();
  bench::Nginx media;
  media.servers = "  sendfile on;\n  tcp_nopush on;\n  server { listen 127.0.0.1:@PORT@; root " + media_dir +
                  "; location / { } }\n";
  if (!media.Start()) {
    std::printf("gateway bench: nginx is not installed (BENCH=1 scripts/install-deps)\n");
    return 0;
  }

  std::unique_ptr<app::App> app = testapp::NewMigrated(
      "sqlite", {{"MEDIAMTX_HLS_URL", "http://127.0.0.1:" + std::to_string(media.port)}, {"APP_DEBUG", "false"}});
  if (!app) return 1;
  models::Attrs ch;
  ch.Set("name", "news").Set("slug", "news").Set("source_type", 1).Set("stream_key", "key-news");
  ch.Set("is_enabled", true).Set("is_public", true);
  if (!app->Q.Insert("channels", ch).ok()) return 1;
  std::unique_ptr<kernel::Kernel> k = kernel::New(app.get(), "bench-installation");
  gateway::Gateway gw(k.get(), http::New(k.get()), "bench-secret");
  httpd::ServerOptions opts;
  opts.inline_handler = gw.Inline();
  httpd::Server srv(opts, gw.Handler());
  if (Error e = srv.Listen("127.0.0.1:0")) {
    std::printf("gateway bench: %s\n", e.Message().c_str());
    return 1;
  }

  bench::Nginx proxy;
  proxy.servers =
      "  upstream media { server 127.0.0.1:" + std::to_string(media.port) + "; keepalive 64; }\n" +
      "  upstream vek { server 127.0.0.1:" + std::to_string(srv.Port()) + "; keepalive 64; }\n" +
      "  server {\n"
      "    listen 127.0.0.1:@PORT@;\n"
      "    location ~ ^/live/(?:[^/]+/)?[^/]+/(?<file>[^/]+)$ {\n"
      "      auth_request /_auth;\n"
      "      auth_request_set $stream_path $upstream_http_x_stream_path;\n"
      "      proxy_pass http://media$stream_path/$file$is_args$args;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n"
      "      proxy_buffers 32 64k;\n"
      "      proxy_buffer_size 64k;\n"
      "      proxy_max_temp_file_size 0;\n"
      "    }\n"
      "    location = /_auth {\n"
      "      internal;\n"
      "      proxy_pass http://vek/api/internal/stream/auth;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n"
      "      proxy_pass_request_body off;\n"
      "      proxy_set_header Content-Length \"\";\n"
      "      proxy_set_header X-Original-URI $request_uri;\n"
      "      proxy_set_header X-Original-User-Agent $http_user_agent;\n"
      "      proxy_set_header X-Real-IP $remote_addr;\n"
      "    }\n"
      "  }\n";
  if (!proxy.Start()) {
    std::printf("gateway bench: the nginx proxy did not start\n");
    return 1;
  }

  std::printf("gateway relay vs nginx proxy (auth_request), %d cores, wrk -t4 -c64 -d%ds\n", bench::CoreCount(),
              seconds);
  auto run = [&](int port, const char* path) {
    bench::WrkRun r;
    r.port = port;
    r.path = path;
    r.seconds = seconds;
    return bench::RunWrk(r);
  };
  const double mib = 1.0;
  auto seg_gw = run(srv.Port(), "/live/news/seg.ts");
  auto seg_ng = run(proxy.port, "/live/news/seg.ts");
  auto pl_direct = run(media.port, "/live/news/index.m3u8");
  auto pl_gw = run(srv.Port(), "/live/news/index.m3u8");
  auto pl_ng = run(proxy.port, "/live/news/index.m3u8");

  std::printf("segment (1 MiB):\n");
  PrintFigures("gateway (decision cached)", seg_gw, mib);
  PrintFigures("nginx proxy + auth_request", seg_ng, mib);
  if (seg_gw && seg_ng && seg_ng->rps > 0) std::printf("  ratio gateway/nginx %.2f\n", seg_gw->rps / seg_ng->rps);
  std::printf("playlist (%zu bytes):\n", std::filesystem::file_size(media_dir + "/live/news/index.m3u8"));
  PrintFigures("media server direct", pl_direct, 0);
  PrintFigures("gateway (decision cached)", pl_gw, 0);
  PrintFigures("nginx proxy + auth_request", pl_ng, 0);
  if (pl_gw && pl_ng && pl_ng->rps > 0) std::printf("  ratio gateway/nginx %.2f (requests/s)\n", pl_gw->rps / pl_ng->rps);
  if (pl_gw && pl_direct) {
    std::printf("  p99 added over direct: gateway %+.3f ms", pl_gw->p99_ms - pl_direct->p99_ms);
    if (pl_ng) std::printf(", nginx %+.3f ms", pl_ng->p99_ms - pl_direct->p99_ms);
    std::printf("\n");
  }

  // 1,000 viewers: each connection asks for a playlist or a segment in turn,
  // one request a second.
  std::string script = media_dir + "/viewers.lua";
  {
    std::ofstream lua(script);
    lua << "local n = 0\n"
        << "request = function()\n"
        << "  n = n + 1\n"
        << "  if n % 2 == 1 then return wrk.format('GET', '/live/news/index.m3u8') end\n"
        << "  return wrk.format('GET', '/live/news/seg.ts')\n"
        << "end\n"
        << "delay = function() return 1000 end\n";
  }
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{0};
  size_t start_rss = RssKiB();
  std::thread sampler([&] {
    while (sampling.load()) {
      size_t now = RssKiB();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bench::WrkRun viewers;
  viewers.port = srv.Port();
  viewers.path = "/live/news/index.m3u8";
  viewers.seconds = std::max(20, seconds * 2);
  viewers.connections = 1000;
  viewers.timeout_seconds = 10;
  viewers.script = script;
  auto v = bench::RunWrk(viewers);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the viewers' connections close
  size_t end_rss = RssKiB();
  sampling = false;
  sampler.join();
  std::printf("1,000 viewers through the gateway for %d s (playlist and segment every 2 s):\n", viewers.seconds);
  PrintFigures("gateway", v, 0);
  std::printf("  RSS: start %zu KiB, peak %zu KiB, end %zu KiB\n", start_rss, peak.load(), end_rss);

  (void)srv.Shutdown(std::chrono::seconds(5));
  proxy.Stop();
  media.Stop();
  std::error_code ec;
  std::filesystem::remove_all(media_dir, ec);
  (void)app->Close();
  return 0;
}
