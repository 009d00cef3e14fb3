#ifndef VEKPLANE_DBX_TESTDB_H_
#define VEKPLANE_DBX_TESTDB_H_

// Test helpers (header-only; for *_test.cpp files): a fresh database of
// either dialect, empty or with the embedded migrations applied, so one
// value-parameterised suite runs on SQLite and on the test PostgreSQL server.
//
//   class StoreTest : public ::testing::TestWithParam<std::string> {};
//   INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, dbx::testdb::Dialects(),
//                            dbx::testdb::DialectName);
//   TEST_P(StoreTest, X) { auto db = dbx::testdb::OpenMigrated(GetParam()); ... }
//
// A PostgreSQL database comes from testing::FreshPostgresURL (a new schema
// per call); without a server the test fails, it never skips.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbx/dbx.h"
#include "dbx/migrate.h"
#include "testing/testing.h"

namespace vekplane::dbx::testdb {

inline auto Dialects() { return ::testing::Values(std::string(kSqlite), std::string(kPgsql)); }

inline std::string DialectName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// A new, empty database: a private in-memory SQLite database, or a fresh
// PostgreSQL schema. Null (with a test failure) when it cannot be opened.
inline std::unique_ptr<DB> Open(const std::string& dialect) {
  Options opts;
  opts.Connection = dialect;
  if (dialect == kPgsql) {
    opts.URL = vekplane::testing::FreshPostgresURL();
    if (opts.URL.empty()) return nullptr;
  } else {
    opts.Database = ":memory:";
  }
  Result<std::unique_ptr<DB>> db = dbx::Open(opts);
  if (!db.ok()) {
    ADD_FAILURE() << "open " << dialect << ": " << db.error().Message();
    return nullptr;
  }
  return std::move(db).value();
}

// Open, then the embedded migrations applied.
inline std::unique_ptr<DB> OpenMigrated(const std::string& dialect) {
  std::unique_ptr<DB> db = Open(dialect);
  if (!db) return nullptr;
  base::EmbeddedFS fs = vekplane::embedded::migrations();
  Result<std::vector<Migration>> migrations = LoadMigrations(fs, ".");
  if (!migrations.ok()) {
    ADD_FAILURE() << "load migrations: " << migrations.error().Message();
    return nullptr;
  }
  if (Error err = Migrate(*db, *migrations)) {
    ADD_FAILURE() << "migrate " << dialect << ": " << err.Message();
    return nullptr;
  }
  return db;
}

}  // namespace vekplane::dbx::testdb

#endif  // VEKPLANE_DBX_TESTDB_H_
