// Requests per second of the HTTP server answering 204 on loopback, as
// measured by wrk with 4 threads and 64 connections for 10 seconds.
#include <cstdio>
#include <string>

#include "httpd/server.h"

using namespace vekplane;

int main() {
  httpd::ServerOptions opts;
  httpd::Server server(opts, [](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(204); });
  if (Error err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  std::string cmd = "wrk -t4 -c64 -d10s http://127.0.0.1:" + std::to_string(server.Port()) + "/ 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::perror("popen wrk");
    return 1;
  }
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  std::fputs(out.c_str(), stdout);
  size_t at = out.find("Requests/sec:");
  if (rc != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk failed (is the wrk package installed?)\n");
    return 1;
  }
  double rps = std::strtod(out.c_str() + at + 13, nullptr);
  std::printf("http_204 requests/sec: %.0f (io_threads=%d workers=%d)\n", rps, opts.io_threads, opts.workers);
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}
