#ifndef VEKPLANE_APP_TESTAPP_H_
#define VEKPLANE_APP_TESTAPP_H_

// Test helper (header-only; for *_test.cpp files of the modules that run on
// the application container): a migrated App over a fresh database of
// either dialect, with a configuration read from a fake environment over
// the defaults (memory cache unless the environment names another).
//
//   class FooTest : public ::testing::TestWithParam<std::string> {};
//   INSTANTIATE_TEST_SUITE_P(Dialects, FooTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);
//   TEST_P(FooTest, X) { auto a = testapp::NewMigrated(GetParam()); ASSERT_TRUE(a); ... }

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/app.h"
#include "dbx/testdb.h"
#include "testing/testing.h"

namespace vekplane::testapp {

using Env = std::map<std::string, std::string, std::less<>>;

inline config::Config Config(const std::string& dialect, Env env = {}) {
  if (!env.contains("CACHE_STORE")) env["CACHE_STORE"] = "memory";
  config::Config c = config::Load(
      [&env](std::string_view key) {
        auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
      },
      vekplane::testing::TempDir());
  if (dialect == dbx::kPgsql) {
    c.DB.Connection = "pgsql";
    c.DB.URL = vekplane::testing::FreshPostgresURL();
  } else {
    c.DB.Connection = "sqlite";
    c.DB.Database = vekplane::testing::TempDir() + "/app.sqlite";
  }
  return c;
}

// New (which also stores the configuration process-wide), then Migrate.
// Null, with a test failure, when either fails.
inline std::unique_ptr<app::App> NewMigrated(config::Config c) {
  Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
  if (!a.ok()) {
    ADD_FAILURE() << "New: " << a.error().Message();
    return nullptr;
  }
  Result<std::vector<std::string>> applied = (*a)->Migrate();
  if (!applied.ok()) {
    ADD_FAILURE() << "Migrate: " << applied.error().Message();
    return nullptr;
  }
  return std::move(a).value();
}

inline std::unique_ptr<app::App> NewMigrated(const std::string& dialect, Env env = {}) {
  return NewMigrated(Config(dialect, std::move(env)));
}

}  // namespace vekplane::testapp

#endif  // VEKPLANE_APP_TESTAPP_H_
