// The panel's form handlers (sign-in, first-run setup, sign-out) and the
// support link, in process through the system's route table, on arbitrary
// form bodies and link tokens, with and without an administrator. No answer
// may be a 500, and a setup that answers success leaves exactly one
// administrator whose address is stored trimmed and lower-cased. The CSRF
// check is off (APP_ENV "testing") so that the bodies reach the handlers;
// each input comes from its own client address, so the throttles never
// hide a handler. The database (SQLite in a temporary folder) is wiped and
// seeded again after every input.
//
// Input: byte 0 picks the route, byte 1 whether an administrator exists;
// the rest is the form body (URL-encoded) or the link token.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/text.h"
#include "config/config.h"
#include "http/routes.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/user.h"

namespace {

using namespace vekplane;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seed: %s failed\n", what);
    std::abort();
  }
}

class World {
 public:
  World() {
    char dir[] = "/tmp/vek-panel-fuzz-XXXXXX";
    Must(::mkdtemp(dir) != nullptr, "mkdtemp");
    config::Config c = config::Load(
        [&](std::string_view key) -> std::string {
          if (key == "APP_ENV") return "testing";
          if (key == "MEDIAMTX_API_URL") return "http://127.0.0.1:9";
          if (key == "MEDIAMTX_TIMEOUT") return "1";
          if (key == "BCRYPT_ROUNDS") return "4";
          if (key == "CACHE_STORE") return "memory";
          if (key == "DB_SYNCHRONOUS") return "OFF";
          if (key == "DB_JOURNAL_MODE") return "MEMORY";
          if (key == "APP_KEY") return "base64:c2VjcmV0LWtleS1mb3ItdGhlLWZ1enotMDEyMzQ1Njc4OQ==";
          return "";
        },
        dir);
    c.DB.Connection = "sqlite";
    c.DB.Database = std::string(dir) + "/app.sqlite";
    Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
    Must(a.ok(), "app");
    App = std::move(a).value();
    Must(App->Migrate().ok(), "migrate");
    K = kernel::New(App.get(), "fuzz-installation");
    Table = http::Build(K.get());
    Result<std::string> hash = models::HashPassword("password");
    Must(hash.ok(), "hash");
    hash_ = *hash;
  }

  void Seed(bool installed) {
    Must(!App->Q.WipeAllData(), "wipe");
    // Written behind the modules' backs: nothing the decisions kept is fresh.
    App->Catalogue.Bump();
    if (!installed) return;
    models::Attrs u;
    u.Set("name", "Ann").Set("email", "ann@example.test").Set("password", hash_);
    Result<std::optional<models::User>> user = models::CreateUser(App->Q, u);
    Must(user.ok() && user->has_value(), "user");
  }

  std::unique_ptr<app::App> App;
  std::unique_ptr<kernel::Kernel> K;
  std::shared_ptr<http::Routes> Table;
  uint32_t Client = 0;

 private:
  std::string hash_;  // of "password"
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// The one administrator a successful setup made, stored as every address
// is: trimmed and lower-cased, never empty.
void CheckInstalled(World& w) {
  Result<std::vector<dbx::Row>> rows = w.App->Q.Rows("SELECT email FROM users");
  Must(rows.ok(), "users");
  if (rows->size() != 1) {
    std::fprintf(stderr, "setup answered success with %zu administrators\n", rows->size());
    std::abort();
  }
  const std::string email = (*rows)[0].String("email");
  if (email.empty() || email != base::ToLower(base::TrimSpace(email))) {
    std::fprintf(stderr, "setup stored the address %s\n", email.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  const int route = data[0] % 4;
  const bool installed = data[1] % 2 == 1;
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  w.Seed(installed);

  std::string method = "POST", target;
  switch (route) {
    case 0: target = "/login"; break;
    case 1: target = "/install"; break;
    case 2: target = "/logout"; break;
    default:
      method = "GET";
      target = "/support/" + base::PathEscape(rest);
      rest.clear();
      break;
  }
  httpd::Request r = httpd::NewRequest(method, target, rest);
  ++w.Client;
  r.RemoteAddr = "10." + std::to_string((w.Client >> 16) & 255) + "." + std::to_string((w.Client >> 8) & 255) +
                 "." + std::to_string(w.Client & 255) + ":40000";
  r.Host = "127.0.0.1";
  if (method == "POST") r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  httpd::ResponseRecorder rec;
  w.Table->Serve(rec, r);
  if (rec.Code >= 500) {
    std::fprintf(stderr, "%s %s -> %d %s\n", method.c_str(), target.c_str(), rec.Code, rec.Body.c_str());
    std::abort();
  }
  if (route == 1 && !installed && rec.Code == 302 && rec.HeaderMap.Get("Location") == "http://127.0.0.1")
    CheckInstalled(w);
  return 0;
}
