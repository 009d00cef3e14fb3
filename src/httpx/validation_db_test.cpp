/*
 * Runs SQLChecker against SQLite and a test PostgreSQL server, both directly and through Validate
 * with rule texts. SetUp creates a users table with two rows, ids 7 and 8, both in team 1, and Run
 * turns a validation failure into attribute and message pairs so each expectation compares a whole
 * error list.
 */
#include "httpx/validation_db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbx/testdb.h"
#include "testing/testing.h"

namespace vekplane::httpx {
namespace {

// The same checks on SQLite and on the test PostgreSQL server.
class SQLCheckerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = dbx::testdb::Open(GetParam());
    ASSERT_TRUE(db_);
    for (const char* sql : {
             "CREATE TABLE users (id BIGINT PRIMARY KEY, email TEXT NOT NULL, team_id BIGINT)",
             "INSERT INTO users (id, email, team_id) VALUES (7, 'a@x.io', 1), (8, 'b@x.io', 1)",
         }) {
      auto r = db_->Exec(db_->Pool(), sql);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    checker_ = std::make_unique<SQLChecker>(*db_);
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> Run(
      const std::vector<Rule>& rules, const Map& data,
      std::map<std::string, std::string, std::less<>> params = {}) {
    // Aggregate initialisation in member order: the checker, no uploads, then the route
    // parameters.
    Validator v{checker_.get(), {}, std::move(params)};
    Result<Validated> r = Validate(v, data, rules);
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    // A pass returns an empty list, so Errs{} means the input was valid.
    if (r.ok()) return out;
    const ValidationError* ve = r.error().As<ValidationError>();
    // Any other error is reported under "<error>" so it cannot equal an expected list.
    if (ve == nullptr) return {{"<error>", {r.error().Message()}}};
    for (const base::ObjectMember& m : ve->Errors) {
      std::vector<std::string> msgs;
      for (const Value& s : *m.value.if_list()) msgs.push_back(*s.if_string());
      out.push_back({m.key, msgs});
    }
    return out;
  }

  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<SQLChecker> checker_;
};

using Errs = std::vector<std::pair<std::string, std::vector<std::string>>>;
const Errs kTaken = {{"email", {"The email has already been taken."}}};

TEST_P(SQLCheckerTest, UniqueWithRouteParameters) {
  std::vector<Rule> rules = {{"email", "unique:users,email,{id}"}};
  EXPECT_EQ(Run(rules, Map{{"email", "a@x.io"}}, {{"id", "7"}}), Errs{});  // the row itself
  EXPECT_EQ(Run(rules, Map{{"email", "a@x.io"}}, {{"id", "8"}}), kTaken);
  EXPECT_EQ(Run(rules, Map{{"email", "new@x.io"}}, {{"id", "8"}}), Errs{});
  // Without an except parameter the route's id is not used.
  EXPECT_EQ(Run({{"email", "unique:users,email"}}, Map{{"email", "a@x.io"}}, {{"id", "7"}}),
            kTaken);
  // With no column the attribute name "email" serves as the column.
  EXPECT_EQ(Run({{"email", "unique:users"}}, Map{{"email", "b@x.io"}}), kTaken);
  // Another except column.
  EXPECT_EQ(Run({{"email", "unique:users,email,{team},team_id"}}, Map{{"email", "a@x.io"}},
                {{"team", "1"}}),
            Errs{});
}

TEST_P(SQLCheckerTest, Exists) {
  std::vector<Rule> rules = {{"user_ids", "array"}, {"user_ids.*", "exists:users,id"}};
  // Both pass whether the id is sent as a number or as a string.
  EXPECT_EQ(Run(rules, Map{{"user_ids", List{Number{"7"}, "8"}}}), Errs{});
  // Each element fails on its own under its index name: "9" has no row and "x" matches none.
  EXPECT_EQ(Run(rules, Map{{"user_ids", List{"9", "7", "x"}}}),
            (Errs{{"user_ids.0", {"The selected user_ids.0 is invalid."}},
                  {"user_ids.2", {"The selected user_ids.2 is invalid."}}}));
}

TEST_P(SQLCheckerTest, CountsAndRefusesUnsafeNames) {
  auto n = checker_->Count("users", "email", "a@x.io", "", std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  // Team 1 without row 8 leaves only row 7.
  n = checker_->Count("users", "team_id", "1", "id", std::string("8"));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  // A value is never SQL text.
  n = checker_->Count("users", "email", "' OR '1'='1", "", std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 0);

  struct Bad {
    std::string table, column, except_column;
  };
  // Each entry fails the identifier check: a statement, uppercase, spaces, a hyphen, an empty name
  // or a schema dot.
  const std::vector<Bad> bad = {
      {"users; DROP TABLE users", "email", ""},
      {"Users", "email", ""},
      {"users", "email = email OR 1", ""},
      {"users", "e-mail", ""},
      {"", "email", ""},
      {"users", "", ""},
      {"users", "email", "id OR 1=1 --"},
      {"public.users", "email", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.table + " / " + b.column + " / " + b.except_column);
    // An except value is passed every time, so the except column is checked only where it is
    // non-empty.
    auto r = checker_->Count(b.table, b.column, "a@x.io", b.except_column, std::string("1"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("refused SQL identifier"), std::string::npos);
  }
  // Nothing ran: the table is still there with its rows.
  EXPECT_EQ(*db_->Count(db_->Pool(), "SELECT COUNT(*) FROM users"), 2);
  // Through the rules a refused name is a failed count: unique passes, exists fails.
  EXPECT_EQ(Run({{"email", "unique:Users,email"}}, Map{{"email", "a@x.io"}}), Errs{});
  // Compiled as a RuleList, this text would instead fail to compile with a bad column name.
  EXPECT_EQ(Run({{"email", "exists:users,Email"}}, Map{{"email", "a@x.io"}}),
            (Errs{{"email", {"The selected email is invalid."}}}));
}

// Each test runs once per dialect, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, SQLCheckerTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::httpx
