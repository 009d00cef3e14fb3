// Requests per second of a trivial JSON route on loopback, measured by wrk
// (4 threads, 64 connections, 5 s each): the bare httpd handler, the same
// answer behind the request-state middleware alone, and behind the admin
// API's chain (state, bearer personal access token on SQLite, a throttle
// that never refuses). Prints the figures and the ratios to the bare one.
#include <cstdio>
#include <string>

#include "app/testapp.h"
#include "http/middleware/stack.h"
#include "httpd/server.h"
#include "httpx/json_writer.h"
#include "models/user.h"
#include "modules/install/module.h"
#include "modules/integration/module.h"
#include "web/errors.h"

using namespace vekplane;

namespace {

double Wrk(const httpd::Handler& h, const std::string& header) {
  httpd::Server server(httpd::ServerOptions{}, h);
  if (Error err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return -1;
  }
  // An empty header adds no -H option at all; 2>&1 puts wrk's error text into the same output, so
  // a failure can be printed below.
  std::string cmd = "wrk -t4 -c64 -d5s " + (header.empty() ? "" : "-H '" + header + "' ") +
                    "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/admin/ping 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The server is shut down before the output is checked, so each of the three calls stops its
  // server whatever wrk reported.
  int rc = ::pclose(p);
  (void)server.Shutdown(std::chrono::seconds(2));
  size_t at = out.find("Requests/sec:");
  // A "Non-2xx" line means some answers were errors, and their rate would not measure the route,
  // so such a run counts as failed.
  if (rc != 0 || at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return -1;
  }
  // 13 is the length of "Requests/sec:"; strtod skips the spaces after it and stops at the end of
  // the number.
  return std::strtod(out.c_str() + at + 13, nullptr);
}

}  // namespace

int main() {
  auto cfg = testapp::Config(std::string(dbx::kSqlite), {{"SESSION_DRIVER", "memory"}});
  Result<std::unique_ptr<app::App>> a = app::New(cfg);
  if (!a.ok() || !(*a)->Migrate().ok()) {
    std::fprintf(stderr, "app: %s\n", a.ok() ? "migrate failed" : a.error().Message().c_str());
    return 1;
  }
  app::App* app = a->get();
  auto integ = modules::integration::New(app);
  auto install = modules::install::New(app, nullptr, nullptr, nullptr, nullptr);
  // The three chains below are built from this one stack, so they share its state and the token
  // stored through app->Q.
  http::middleware::Stack mw(app, &install->GetInstallStatus, integ.get());
  models::Attrs attrs;
  attrs.Set("name", "bench").Set("email", "bench@example.test").Set("password", "x");
  Result<std::optional<models::User>> u = models::CreateUser(app->Q, attrs);
  Result<models::NewToken> t = models::CreateToken(app->Q, **u, "bench");
  if (!t.ok()) return 1;

  // The bare handler writes the same JSON itself; the other two reach it through web::Adapt and
  // Ctx::Message, so their ratios also include the adapter.
  httpd::Handler bare = [](httpd::ResponseWriter& w, httpd::Request&) {
    httpx::JSON(w, 200, Obj({"message", "pong"}));
  };
  httpd::Handler adapted = web::Adapt([](web::Ctx& c) {
    c.Message(200, "pong");
    return Error();
  });
  httpd::Handler state = mw.State()(adapted);
  // Each wrapper encloses the next, so State runs first, then AuthSanctum, then the throttle,
  // whose limit of a billion keeps it from refusing any request of a 5 s run.
  httpd::Handler admin = mw.State()(mw.AuthSanctum()(mw.Throttle(1000000000, 1)(adapted)));

  double rBare = Wrk(bare, "");
  double rState = Wrk(state, "");
  double rAdmin = Wrk(admin, "Authorization: Bearer " + t->PlainTextToken);
  std::printf("json_bare requests/sec: %.0f\n", rBare);
  std::printf("json_state requests/sec: %.0f (%.2f of bare)\n", rState, rState / rBare);
  std::printf("json_admin_chain requests/sec: %.0f (%.2f of bare; bearer on SQLite, throttle)\n", rAdmin,
              rAdmin / rBare);
  (void)app->Close();
  // Exits 0 only when all three rates are positive, since each failed run returns -1.
  return rBare > 0 && rState > 0 && rAdmin > 0 ? 0 : 1;
}
