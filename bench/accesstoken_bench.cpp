// The usable-token lookup every viewer request goes through, per call, on
// SQLite and PostgreSQL (when VEK_TEST_PG_URL is set) with the memory and
// the database cache store, beside the bare row query it saves, in the same
// run over 1,000 stored lines:
//   bare query    FindAccessTokenByToken alone, no cache
//   hit           the line's row is cached
//   miss          first lookup of each text: the row is read and stored
//   unknown hit   a text no line has, its miss cached
// Prints the figures; it never passes or fails on them.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "config/config.h"
#include "models/access_token.h"
#include "modules/accesstoken/module.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "testing/testing.h"

namespace {

using namespace vekplane;

constexpr int kLines = 1000;
constexpr int kCalls = 2000;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "accesstoken_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vek-token-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  return tmpl;
}

std::string Text(int i) { return "line-token-" + std::to_string(i); }

// Microseconds per call of fn(i) for i in [0, n).
double PerCall(int n, const std::function<void(int)>& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

void Run(const std::string& dialect, const std::string& store) {
  const std::string dir = TempDir();
  config::Config c = config::Load(
      [&](std::string_view key) -> std::string {
        if (key == "CACHE_STORE") return store;
        if (key == "STREAM_TOKEN_CACHE_TTL") return "600";
        return "";
      },
      dir);
  if (dialect == "pgsql") {
    c.DB.Connection = "pgsql";
    c.DB.URL = testing::FreshPostgresURL();
  } else {
    c.DB.Connection = "sqlite";
    c.DB.Database = dir + "/bench.sqlite";
  }
  Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
  if (!a.ok()) Die(a.error().Message());
  app::App& app = **a;
  if (auto m = app.Migrate(); !m.ok()) Die(m.error().Message());
  Error err = app.Q.Transaction([&](models::Q tx) -> Error {
    for (int i = 0; i < kLines; ++i) {
      models::Attrs t;
      t.Set("name", "Line " + std::to_string(i)).Set("token", Text(i)).Set("is_active", true);
      VEK_RETURN_IF_ERROR(tx.Insert("access_tokens", t).error());
    }
    return Error();
  });
  if (err) Die(err.Message());

  auto integration = modules::integration::New(&app);
  auto events = modules::event::New(&app, integration.get());
  auto lines = modules::accesstoken::New(&app, events.get());
  auto lookup = [&](const std::string& text) {
    auto r = lines->FindUsableAccessToken.Execute(text);
    if (!r.ok()) Die(r.error().Message());
  };

  const double bare = PerCall(kCalls, [&](int i) {
    auto r = models::FindAccessTokenByToken(app.Q, Text(i % kLines));
    if (!r.ok() || !r->has_value()) Die("bare query failed");
  });
  const double miss = PerCall(kLines, [&](int i) { lookup(Text(i)); });
  const double hit = PerCall(kCalls, [&](int i) { lookup(Text(i % kLines)); });
  lookup("no-such-line");
  const double unknown = PerCall(kCalls, [&](int) { lookup("no-such-line"); });
  std::printf("%-6s %-8s bare query %8.2f us   hit %8.2f us   miss %8.2f us   unknown hit %8.2f us\n",
              dialect.c_str(), store.c_str(), bare, hit, miss, unknown);
  lines.reset();
  events.reset();
  integration.reset();
  (void)app.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  std::printf("usable-token lookup per call, %d lines\n", kLines);
  for (const char* store : {"memory", "database"}) Run("sqlite", store);
  if (std::getenv("VEK_TEST_PG_URL") == nullptr) {
    std::printf("pgsql  skipped: VEK_TEST_PG_URL is not set\n");
    return 0;
  }
  for (const char* store : {"memory", "database"}) Run("pgsql", store);
  return 0;
}
