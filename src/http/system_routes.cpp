/*
 * Registers the system endpoints on the admin-authenticated group, and a read-only subset on the
 * integration API's "stats" scope group. Each handler is wrapped by Bind under the controller
 * method's name. Bind answers nothing when the method reports it would block, so a worker can run
 * it again. Routes with {id:[0-9]+} match only numeric ids. The groups must already exist in rt.G,
 * since Scopes.at needs a "stats" entry.
 */
#include <string_view>

#include "http/routes.h"
#include "web/errors.h"

namespace vekplane::http {

void RegisterSystemAPI(Routes& rt) {
  using C = controllers::Controllers;
  Group& admin = rt.G.AdminAuth;
  // Registers one route with only the method, path and bound handler. Throttled routes call Handle
  // directly.
  auto on = [&](Group& g, std::string_view method, std::string_view path, Method m, std::string_view name) {
    g.Handle(method, path, Bind(rt, m, name));
  };

  on(admin, "GET", "/dashboard", &C::DashboardShow, "DashboardShow");
  on(admin, "GET", "/server/status", &C::ServerStatus, "ServerStatus");
  on(admin, "GET", "/server/resources", &C::ServerResources, "ServerResources");
  on(admin, "POST", "/server/sync", &C::ServerSync, "ServerSync");
  // Reset and restart get rt.Throttle(5), with 5 repeated as the last argument, the same way the
  // viewer routes pass their per-minute limit.
  admin.Handle("POST", "/server/reset", Bind(rt, &C::ServerReset, "ServerReset"), {rt.Throttle(5)}, "", 5);
  admin.Handle("POST", "/server/restart", Bind(rt, &C::ServerRestart, "ServerRestart"), {rt.Throttle(5)}, "", 5);
  on(admin, "GET", "/server_update", &C::ServerUpdateIndex, "ServerUpdateIndex");
  on(admin, "GET", "/server_update/{id:[0-9]+}", &C::ServerUpdateShow, "ServerUpdateShow");
  on(admin, "POST", "/server_update/{id:[0-9]+}/accept", &C::ServerUpdateAccept, "ServerUpdateAccept");
  on(admin, "POST", "/server_update/{id:[0-9]+}/reject", &C::ServerUpdateReject, "ServerUpdateReject");
  on(admin, "GET", "/integration_key", &C::IntegrationKeyIndex, "IntegrationKeyIndex");
  on(admin, "POST", "/integration_key", &C::IntegrationKeyStore, "IntegrationKeyStore");
  on(admin, "PUT", "/integration_key/{id:[0-9]+}", &C::IntegrationKeyUpdate, "IntegrationKeyUpdate");
  on(admin, "DELETE", "/integration_key/{id:[0-9]+}", &C::IntegrationKeyDestroy, "IntegrationKeyDestroy");
  on(admin, "GET", "/webhook", &C::WebhookIndex, "WebhookIndex");
  on(admin, "POST", "/webhook", &C::WebhookStore, "WebhookStore");
  on(admin, "PUT", "/webhook/{id:[0-9]+}", &C::WebhookUpdate, "WebhookUpdate");
  on(admin, "DELETE", "/webhook/{id:[0-9]+}", &C::WebhookDestroy, "WebhookDestroy");
  on(admin, "POST", "/webhook/{id:[0-9]+}/rotate-secret", &C::WebhookRotateSecret, "WebhookRotateSecret");
  on(admin, "POST", "/webhook/{id:[0-9]+}/test", &C::WebhookTest, "WebhookTest");
  on(admin, "GET", "/setting", &C::SettingShow, "SettingShow");
  on(admin, "PUT", "/setting", &C::SettingUpdate, "SettingUpdate");
  on(admin, "POST", "/setting/telegram-test", &C::SettingTestTelegram, "SettingTestTelegram");
  on(admin, "GET", "/stats/history", &C::StatsHistory, "StatsHistory");
  on(admin, "GET", "/stats/traffic", &C::StatsTraffic, "StatsTraffic");
  on(admin, "GET", "/event", &C::StatsEvents, "StatsEvents");
  on(admin, "GET", "/user", &C::UserIndex, "UserIndex");
  on(admin, "POST", "/user", &C::UserStore, "UserStore");
  on(admin, "GET", "/user/{id:[0-9]+}", &C::UserShow, "UserShow");
  on(admin, "PUT", "/user/{id:[0-9]+}", &C::UserUpdate, "UserUpdate");
  on(admin, "DELETE", "/user/{id:[0-9]+}", &C::UserDestroy, "UserDestroy");

  // Any valid key may describe itself, whatever its scopes.
  rt.G.IntegrationAPI.Get("/me", Bind(rt, &C::IntegrationMe, "IntegrationMe"), {{"Integration()", rt.MW.Integration("")}});
  // The stats scope reuses the admin controllers for read-only GETs, so a key with that scope gets
  // the same dashboard, status, resource, history, traffic and event answers an administrator
  // gets.
  Group& stats = rt.G.Scopes.at("stats");
  on(stats, "GET", "/dashboard", &C::DashboardShow, "DashboardShow");
  on(stats, "GET", "/server/status", &C::ServerStatus, "ServerStatus");
  on(stats, "GET", "/server/resources", &C::ServerResources, "ServerResources");
  on(stats, "GET", "/stats/history", &C::StatsHistory, "StatsHistory");
  on(stats, "GET", "/stats/traffic", &C::StatsTraffic, "StatsTraffic");
  on(stats, "GET", "/event", &C::StatsEvents, "StatsEvents");
}

}  // namespace vekplane::http
