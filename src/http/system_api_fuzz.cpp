// The system handlers of the admin and integration APIs on arbitrary query
// strings and JSON bodies, through the real route table over a SQLite
// database, in process. The first byte picks the route, the second the id
// in it; the rest is the query, a newline, then the body. Whatever arrives,
// the answer is JSON, never a server error, and a secret appears only in
// the one answer that made it. Webhook test deliveries and the Telegram
// test are left out: a fuzzed address must not be called. The reset and the
// restart are left out too: either would end the run's state.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/json_read.h"
#include "config/config.h"
#include "http/routes.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/user.h"
#include "modules/integration/module.h"
#include "modules/serverupdate/module.h"

namespace {

using namespace vekplane;

struct Env {
  std::unique_ptr<app::App> app;
  std::unique_ptr<kernel::Kernel> k;
  std::shared_ptr<http::Routes> routes;
  std::string admin;  // the bearer token of the first administrator
  std::string key;    // an integration key with every scope
};

Env* Setup() {
  char dir[] = "/tmp/vek-system-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  std::map<std::string, std::string, std::less<>> env = {
      {"DB_CONNECTION", "sqlite"},
      {"DB_DATABASE", std::string(dir) + "/app.sqlite"},
      {"CACHE_STORE", "memory"},
      {"BCRYPT_ROUNDS", "4"},
      // Nothing listens there: the dashboard reports MediaMTX unreachable.
      {"MEDIAMTX_API_URL", "http://127.0.0.1:9"},
      {"MEDIAMTX_TIMEOUT", "1"},
      {"APP_KEY", "base64:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
  };
  config::Config cfg = config::Load(
      [&env](std::string_view k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
      },
      dir);
  auto* e = new Env;
  Result<std::unique_ptr<app::App>> a = app::New(cfg);
  if (!a.ok() || !(*a)->Migrate().ok()) std::abort();
  e->app = std::move(a).value();
  e->k = kernel::New(e->app.get(), "fuzz-installation");
  e->routes = http::Build(e->k.get());

  for (const char* name : {"ada", "bob"}) {
    Result<std::string> hash = models::HashPassword("password1");
    models::Attrs attrs;
    attrs.Set("name", name).Set("email", std::string(name) + "@example.com").Set("password", *hash);
    Result<std::optional<models::User>> u = models::CreateUser(e->app->Q, attrs);
    if (!u.ok() || !u->has_value()) std::abort();
    if (e->admin.empty()) {
      Result<models::NewToken> t = models::CreateToken(e->app->Q, **u, "fuzz");
      if (!t.ok()) std::abort();
      e->admin = t->PlainTextToken;
    }
  }
  Result<std::optional<models::IntegrationKey>> key =
      e->k->Integration->CreateIntegrationKey.Execute({"fuzz", {"*"}, std::nullopt});
  if (!key.ok() || !key->has_value()) std::abort();
  e->key = *(*key)->PlainToken;
  // Announced updates for the update routes (accepting one leaves a request
  // file in the run's storage folder).
  std::vector<modules::serverupdate::RemoteUpdateData> offered(3);
  for (size_t i = 0; i < offered.size(); ++i) {
    offered[i].RemoteID = "r" + std::to_string(i);
    offered[i].Version = "1.0." + std::to_string(i);
  }
  if (e->k->ServerUpdates->SyncServerUpdates.Execute(offered)) std::abort();
  return e;
}

struct Route {
  const char* method;
  const char* path;  // "#" stands for the id
  bool v1 = false;
};

constexpr Route kRoutes[] = {
    {"GET", "/user"},
    {"POST", "/user"},
    {"GET", "/user/#"},
    {"PUT", "/user/#"},
    {"DELETE", "/user/#"},
    {"GET", "/integration_key"},
    {"POST", "/integration_key"},
    {"PUT", "/integration_key/#"},
    {"DELETE", "/integration_key/#"},
    {"GET", "/webhook"},
    {"POST", "/webhook"},
    {"PUT", "/webhook/#"},
    {"DELETE", "/webhook/#"},
    {"POST", "/webhook/#/rotate-secret"},
    {"GET", "/event"},
    {"GET", "/stats/history"},
    {"GET", "/stats/traffic"},
    {"GET", "/dashboard"},
    {"GET", "/server/status"},
    {"GET", "/server/resources"},
    {"POST", "/server/sync"},
    {"GET", "/server_update"},
    {"GET", "/server_update/#"},
    {"POST", "/server_update/#/accept"},
    {"POST", "/server_update/#/reject"},
    {"GET", "/setting"},
    {"PUT", "/setting"},
    {"GET", "/me", true},
    {"GET", "/server/status", true},
    {"GET", "/event", true},
    {"GET", "/stats/history", true},
};

// Whether any object inside `v` has the key (the page links echo the
// query, so the text alone proves nothing).
bool HasKey(const Value& v, std::string_view key) {
  if (const Map* m = v.if_map()) {
    for (const auto& [k, item] : *m) {
      if (k == key || HasKey(item, key)) return true;
    }
  } else if (const List* l = v.if_list()) {
    for (const Value& item : *l) {
      if (HasKey(item, key)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = Setup();
  if (size < 2) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const std::string id = std::to_string(data[1] % 5);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t nl = rest.find('\n');
  std::string query(rest.substr(0, nl));
  std::string body(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
  // Only query bytes a client could send in a request target.
  for (char& ch : query) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '#' || static_cast<unsigned char>(ch) >= 0x7F) ch = '_';
  }

  std::string path = route.path;
  if (size_t hash = path.find('#'); hash != std::string::npos) path.replace(hash, 1, id);
  std::string target = (route.v1 ? "/api/v1" : "/api/admin") + path;
  if (!query.empty()) target += "?" + query;

  httpd::Request r = httpd::NewRequest(route.method, target, body);
  r.Header.Set("Authorization", "Bearer " + (route.v1 ? env->key : env->admin));
  r.Header.Set("Accept", "application/json");
  if (!body.empty()) r.Header.Set("Content-Type", "application/json");
  httpd::ResponseRecorder w;
  env->routes->Serve(w, r);

  // Only the sync reaches the (absent) media server, and says so with 502.
  const bool outside = std::string_view(route.path) == "/server/sync";
  if (w.Code >= 500 && !(outside && w.Code == 502)) std::abort();
  Result<Value> answer = base::ReadJSON(w.Body);
  if (!answer.ok()) std::abort();
  // A validation answer names the input's fields, "password" among them.
  if (Map* m = answer->if_map()) m->erase("errors");
  const std::string_view p = route.path;
  const bool makes_secret = std::string_view(route.method) == "POST" &&
                            (p == "/webhook" || p == "/webhook/#/rotate-secret");
  const bool makes_token = std::string_view(route.method) == "POST" && p == "/integration_key";
  if (!makes_secret && HasKey(*answer, "plain_secret")) std::abort();
  if (!makes_token && HasKey(*answer, "plain_token")) std::abort();
  for (const char* never : {"password", "remember_token", "secret", "token_hash"}) {
    if (HasKey(*answer, never)) std::abort();
  }
  return 0;
}
