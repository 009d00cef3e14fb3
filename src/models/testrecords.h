#ifndef VEKPLANE_MODELS_TESTRECORDS_H_
#define VEKPLANE_MODELS_TESTRECORDS_H_

// Test helpers (header-only; for the record *_test.cpp files): a migrated
// database of either dialect with a pool-bound Q, row makers for the
// catalogue tables, and an Executor that counts the statements reaching it
// and can fail the ones that mention a given text.
//
//   class ChannelDBTest : public models::testrecords::RecordsTest {};
//   INSTANTIATE_TEST_SUITE_P(Dialects, ChannelDBTest, dbx::testdb::Dialects(),
//                            dbx::testdb::DialectName);

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "dbx/testdb.h"
#include "models/attrs.h"
#include "models/models.h"

namespace vekplane::models::testrecords {

// Counts the statements that reach the executor it wraps; a statement whose
// text contains `failOn` (when set) fails without running.
class CountingExecutor : public dbx::Executor {
 public:
  explicit CountingExecutor(dbx::Executor& inner) : inner_(inner) {}
  Result<dbx::ExecResult> ExecContext(std::string_view sql, const dbx::Args& args) override {
    if (Error err = Pass(sql)) return err;
    return inner_.ExecContext(sql, args);
  }
  Result<std::vector<dbx::Row>> QueryContext(std::string_view sql, const dbx::Args& args) override {
    if (Error err = Pass(sql)) return err;
    return inner_.QueryContext(sql, args);
  }
  Result<std::optional<dbx::Row>> QueryRowContext(std::string_view sql,
                                                  const dbx::Args& args) override {
    if (Error err = Pass(sql)) return err;
    return inner_.QueryRowContext(sql, args);
  }
  int statements = 0;
  std::string failOn;

 private:
  Error Pass(std::string_view sql) {
    ++statements;
    if (!failOn.empty() && sql.find(failOn) != std::string_view::npos) {
      return Error("injected failure");
    }
    return Error();
  }
  dbx::Executor& inner_;
};

inline Time At(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return Time::FromCivil(base::Civil{year, month, day, hour, minute, second, 0});
}

class RecordsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = dbx::testdb::OpenMigrated(GetParam());
    ASSERT_TRUE(db_);
    q_ = Q::ForPool(*db_);
  }

  // A Q whose statements go through `ex`.
  Q Through(CountingExecutor& ex) const { return Q{db_.get(), &ex}; }
  CountingExecutor Counter() { return CountingExecutor(db_->Pool()); }

  int64_t Insert(std::string_view table, Attrs a) {
    auto id = q_.Insert(table, a);
    EXPECT_TRUE(id.ok()) << table << ": " << id.error().Message();
    return id.value_or(0);
  }
  // A push channel named and slugged `slug`, with `extra` columns on top.
  int64_t NewChannel(const std::string& slug, Attrs extra = {}) {
    if (!extra.Has("name")) extra.Set("name", slug);
    extra.Set("slug", slug);
    if (!extra.Has("source_type")) extra.Set("source_type", 1);
    extra.Set("stream_key", "key-" + slug);
    return Insert("channels", extra);
  }
  int64_t NewProfile(const std::string& suffix, int64_t bitrate, Attrs extra = {}) {
    if (!extra.Has("name")) extra.Set("name", suffix);
    extra.Set("suffix", suffix).Set("video_bitrate_kbps", bitrate);
    return Insert("transcode_profiles", extra);
  }
  int64_t NewBouquet(const std::string& name, Attrs extra = {}) {
    extra.Set("name", name);
    return Insert("bouquets", extra);
  }
  int64_t NewToken(const std::string& token, Attrs extra = {}) {
    if (!extra.Has("name")) extra.Set("name", "line " + token);
    extra.Set("token", token);
    return Insert("access_tokens", extra);
  }
  void Link(std::string_view table, std::string_view ownerCol, int64_t owner,
            std::string_view relatedCol, int64_t related) {
    auto r = q_.Exec("INSERT INTO " + std::string(table) + " (" + std::string(ownerCol) + ", " +
                         std::string(relatedCol) + ") VALUES (?, ?)",
                     {owner, related});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  void SoftDelete(std::string_view table, int64_t id) {
    auto r = q_.Exec("UPDATE " + std::string(table) + " SET deleted_at = ? WHERE id = ?",
                     {At(2026, 1, 1), id});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  int64_t Count(std::string_view sql, const dbx::Args& args = {}) {
    auto n = q_.Count(sql, args);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.value_or(-1);
  }

  std::unique_ptr<dbx::DB> db_;
  Q q_;
};

}  // namespace vekplane::models::testrecords

#endif  // VEKPLANE_MODELS_TESTRECORDS_H_
