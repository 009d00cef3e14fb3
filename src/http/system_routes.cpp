#include <string_view>

#include "http/routes.h"
#include "web/errors.h"

namespace vekplane::http {

void RegisterSystemAPI(Routes& rt) {
  using C = controllers::Controllers;
  Group& admin = rt.G.AdminAuth;
  auto on = [&](Group& g, std::string_view method, std::string_view path, Method m) {
    g.Handle(method, path, Bind(rt, m));
  };

  on(admin, "GET", "/dashboard", &C::DashboardShow);
  on(admin, "GET", "/server/status", &C::ServerStatus);
  on(admin, "GET", "/server/resources", &C::ServerResources);
  on(admin, "POST", "/server/sync", &C::ServerSync);
  admin.Handle("POST", "/server/reset", Bind(rt, &C::ServerReset), {rt.Throttle(5)}, "", 5);
  admin.Handle("POST", "/server/restart", Bind(rt, &C::ServerRestart), {rt.Throttle(5)}, "", 5);
  on(admin, "GET", "/server_update", &C::ServerUpdateIndex);
  on(admin, "GET", "/server_update/{id:[0-9]+}", &C::ServerUpdateShow);
  on(admin, "POST", "/server_update/{id:[0-9]+}/accept", &C::ServerUpdateAccept);
  on(admin, "POST", "/server_update/{id:[0-9]+}/reject", &C::ServerUpdateReject);
  on(admin, "GET", "/integration_key", &C::IntegrationKeyIndex);
  on(admin, "POST", "/integration_key", &C::IntegrationKeyStore);
  on(admin, "PUT", "/integration_key/{id:[0-9]+}", &C::IntegrationKeyUpdate);
  on(admin, "DELETE", "/integration_key/{id:[0-9]+}", &C::IntegrationKeyDestroy);
  on(admin, "GET", "/webhook", &C::WebhookIndex);
  on(admin, "POST", "/webhook", &C::WebhookStore);
  on(admin, "PUT", "/webhook/{id:[0-9]+}", &C::WebhookUpdate);
  on(admin, "DELETE", "/webhook/{id:[0-9]+}", &C::WebhookDestroy);
  on(admin, "POST", "/webhook/{id:[0-9]+}/rotate-secret", &C::WebhookRotateSecret);
  on(admin, "POST", "/webhook/{id:[0-9]+}/test", &C::WebhookTest);
  on(admin, "GET", "/setting", &C::SettingShow);
  on(admin, "PUT", "/setting", &C::SettingUpdate);
  on(admin, "POST", "/setting/telegram-test", &C::SettingTestTelegram);
  on(admin, "GET", "/stats/history", &C::StatsHistory);
  on(admin, "GET", "/stats/traffic", &C::StatsTraffic);
  on(admin, "GET", "/event", &C::StatsEvents);
  on(admin, "GET", "/user", &C::UserIndex);
  on(admin, "POST", "/user", &C::UserStore);
  on(admin, "GET", "/user/{id:[0-9]+}", &C::UserShow);
  on(admin, "PUT", "/user/{id:[0-9]+}", &C::UserUpdate);
  on(admin, "DELETE", "/user/{id:[0-9]+}", &C::UserDestroy);

  // Any valid key may describe itself, whatever its scopes.
  rt.G.IntegrationAPI.Get("/me", Bind(rt, &C::IntegrationMe), {{"Integration()", rt.MW.Integration("")}});
  Group& stats = rt.G.Scopes.at("stats");
  on(stats, "GET", "/dashboard", &C::DashboardShow);
  on(stats, "GET", "/server/status", &C::ServerStatus);
  on(stats, "GET", "/server/resources", &C::ServerResources);
  on(stats, "GET", "/stats/history", &C::StatsHistory);
  on(stats, "GET", "/stats/traffic", &C::StatsTraffic);
  on(stats, "GET", "/event", &C::StatsEvents);
}

}  // namespace vekplane::http
