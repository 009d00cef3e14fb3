// Peak memory of JSON request bodies at the 32 MiB input limit, made of
// empty objects ("[{},{},...]": the most values per byte). Each scenario
// runs in a forked child, whose peak resident size (ru_maxrss) is printed
// beside the size it started at:
//   parse     ReadJSON of the body as request input reads it, in-process;
//   request   one POST of the body to a loopback server that runs ParseInput;
//   requests  8 such POSTs at once (the process-wide turns for large bodies
//             keep most of them waiting).
// The client's copies of the bodies count too. Figures only.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "httpc/client.h"
#include "httpd/test_server.h"
#include "httpx/input.h"

namespace {

using namespace vekplane;

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Body() {
  const size_t n = (httpx::kMaxJSONBytes - 2) / 3;
  std::string b = "[";
  b.reserve(httpx::kMaxJSONBytes);
  for (size_t i = 0; i < n; ++i) b += i ? ",{}" : "{}";
  b += "]";
  return b;
}

void Post(const std::string& url, const std::string& body) {
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  Result<httpc::Response> r = httpc::Client().Do(req);
  if (!r.ok()) std::fprintf(stderr, "request failed: %s\n", r.error().Message().c_str());
}

void Requests(const std::string& body, int n) {
  httpd::TestServer server([](httpd::ResponseWriter& w, httpd::Request& r) {
    httpx::Input in = httpx::ParseInput(r);
    w.WriteHeader(in.Data.empty() ? 204 : 200);
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) clients.emplace_back([&] { Post(server.URL() + "/", body); });
  for (std::thread& t : clients) t.join();
}

void Run(const char* name, const std::function<void()>& fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const long start = PeakKiB();
    fn();
    std::printf("%-9s peak %7.1f MiB (started at %6.1f MiB)\n", name, PeakKiB() / 1024.0, start / 1024.0);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  const std::string body = Body();
  std::printf("body: %.1f MiB of empty objects\n", body.size() / 1048576.0);
  Run("parse", [&] {
    base::JSONReadOptions opts;
    opts.numbers_as_text = true;
    opts.first_value_only = true;
    Result<Value> v = base::ReadJSON(body, opts);
    if (!v.ok()) std::fprintf(stderr, "parse failed: %s\n", v.error().Message().c_str());
  });
  Run("request", [&] { Requests(body, 1); });
  Run("requests", [&] { Requests(body, 8); });
  return 0;
}
