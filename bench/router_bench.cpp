// Requests per second of a trivial JSON route through the system's router,
// as wrk measures them on loopback (2 threads, 32 connections, 5 s each):
// through the admin API's chain (State, the bearer personal access token
// looked up on SQLite, a throttle) and through State alone, against the
// bare HTTP server handler writing the same answer. Prints the ratios.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "config/config.h"
#include "http/routes.h"
#include "httpd/server.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/user.h"
#include "web/errors.h"

using namespace vekplane;

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "router_bench: %s\n", msg.c_str());
  std::exit(1);
}

// Unlike the other benches, this takes a server that is already listening, and any failure ends
// the program through Die instead of returning a value.
double Wrk(int port, const std::string& path, const std::string& header) {
  std::string cmd = "wrk -t2 -c32 -d5s ";
  if (!header.empty()) cmd += "-H '" + header + "' ";
  cmd += "http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("popen wrk");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  size_t at = out.find("Requests/sec:");
  // A non-zero exit or no rate line is reported apart from non-2xx answers, so the message tells a
  // missing or failing wrk from an answer that fails.
  if (rc != 0 || at == std::string::npos) Die("wrk failed (is the wrk package installed?)\n" + out);
  if (out.find("Non-2xx") != std::string::npos) Die("non-2xx answers on " + path + "\n" + out);
  // 13 is the length of "Requests/sec:"; strtod skips the following spaces.
  return std::strtod(out.c_str() + at + 13, nullptr);
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "vek-router-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, through the string's writable buffer.
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp failed");
  // The lookup answers "memory" for CACHE_STORE and an empty string for every other key.
  config::Config c = config::Load([](std::string_view key) -> std::string {
    if (key == "CACHE_STORE") return "memory";
    return "";
  }, dir);
  // The database is set after loading, to a SQLite file inside the temporary folder, so remove_all
  // below deletes it.
  c.DB.Connection = "sqlite";
  c.DB.Database = dir + "/bench.sqlite";
  Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
  if (!a.ok()) Die(a.error().Message());
  app::App& app = **a;
  if (auto m = app.Migrate(); !m.ok()) Die(m.error().Message());

  models::Attrs u;
  u.Set("name", "Bench").Set("email", "bench@example.com").Set("password", "x");
  Result<std::optional<models::User>> user = models::CreateUser(app.Q, u);
  // Both the call and the optional are checked before **user is taken.
  if (!user.ok() || !user->has_value()) Die("user not found");
  Result<models::NewToken> token = models::CreateToken(app.Q, **user, "bench");
  if (!token.ok()) Die(token.error().Message());

  std::unique_ptr<kernel::Kernel> k = kernel::New(&app, "bench");
  web::Handler ok = [](web::Ctx& ctx) -> Error {
    ctx.Message(200, "ok");
    return Error();
  };
  // The same handler is registered twice: on Root as /bench, and in the AdminAuth group, which wrk
  // reaches at /api/admin/bench, with a throttle of a billion.
  auto routes = http::Build(k.get(), [&](http::Routes& rt) {
    rt.G.Root.Get("/bench", web::Adapt(ok));
    rt.G.AdminAuth.Handle("GET", "/bench", web::Adapt(ok), {rt.Throttle(1000000000)});
  });

  httpd::ServerOptions opts;
  httpd::Server bare(opts, [](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"message\":\"ok\"}");
  });
  // Both servers are listening before the first run, and the three runs happen one after another.
  httpd::Server routed(opts, http::HandlerOf(routes));
  if (Error err = bare.Listen("127.0.0.1:0")) Die(err.Message());
  if (Error err = routed.Listen("127.0.0.1:0")) Die(err.Message());

  const double base = Wrk(bare.Port(), "/bench", "");
  const double state = Wrk(routed.Port(), "/bench", "");
  const double admin = Wrk(routed.Port(), "/api/admin/bench", "Authorization: Bearer " + token->PlainTextToken);
  std::printf("bare httpd handler        %10.0f requests/s\n", base);
  std::printf("router, State only        %10.0f requests/s  (%.2f of bare)\n", state, state / base);
  // admin / state leaves out the router and State and shows the cost of bearer lookup and throttle
  // alone.
  std::printf("router, admin chain       %10.0f requests/s  (%.2f of bare, %.2f of State only)\n", admin,
              admin / base, admin / state);
  (void)routed.Shutdown(std::chrono::seconds(2));
  (void)bare.Shutdown(std::chrono::seconds(2));
  // The kernel was built over &app, so it is released before the app is closed.
  k.reset();
  (void)app.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
