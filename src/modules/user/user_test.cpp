// Administrators on SQLite and PostgreSQL: the input builders, the tokens
// that survive an update, the delete refusals, and two administrators
// deleting each other at the same moment.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "app/testapp.h"
#include "dbx/testdb.h"
#include "httpx/errors.h"
#include "models/user.h"
#include "modules/user/module.h"
#include "testing/ok.h"

namespace vekplane::modules::user {
namespace {

// The status and message of a refusal; {0, text} for any other error.
std::pair<int, std::string> Refusal(const Error& err) {
  // A refusal carries its HTTP status and message, so comparing the pair checks both; any other
  // error gets status 0, which none of the refusals expected here has.
  if (const httpx::HTTPError* h = err.As<httpx::HTTPError>()) return {h->Status, h->Message};
  return {0, err.Message()};
}

// Each test gets a freshly migrated app on the dialect named by the parameter, with BCRYPT_ROUNDS
// 4 so the many hashes stay quick, and a module built on top of it.
class UserTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    app_ = testapp::NewMigrated(GetParam(), {{"BCRYPT_ROUNDS", "4"}});
    ASSERT_TRUE(app_);
    m_ = New(app_.get());
  }
  void TearDown() override {
    // The module points at the app, so it is released first; the app is closed only if SetUp made
    // one.
    m_.reset();
    if (app_) (void)app_->Close();
  }

  models::User Admin(const std::string& name) {
    Result<models::User> u = m_->CreateUser.Execute({name, name + "@example.com", "secret-" + name});
    EXPECT_TRUE(u.ok()) << u.error().Message();
    // An empty User on failure lets the test go on with the failure already recorded.
    return u.ok() ? *u : models::User{};
  }
  models::PersonalAccessToken Token(const models::User& u, const std::string& name) {
    // Made through the model directly, with no sign-in, so a test can give any user several named
    // tokens.
    Result<models::NewToken> t = models::CreateToken(app_->Q, u, name);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->AccessToken : models::PersonalAccessToken{};
  }
  std::set<std::string> TokenNames(const models::User& u) {
    // Reads the table itself, so the check sees which tokens really survived rather than what a
    // use case reports.
    Result<std::vector<dbx::Row>> rows = app_->Q.Rows(
        "SELECT name FROM personal_access_tokens WHERE tokenable_id = ?", {u.ID});
    EXPECT_TRUE(rows.ok());
    std::set<std::string> out;
    if (rows.ok())
      for (const dbx::Row& r : *rows) out.insert(r.String("name"));
    return out;
  }
  int64_t Users() {
    Result<int64_t> n = models::CountUsers(app_->Q);
    EXPECT_TRUE(n.ok());
    // -1 on failure matches none of the expected counts.
    return n.value_or(-1);
  }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<Module> m_;
};

TEST(UserData, BuildersNormaliseAsTheFormsNeed) {
  httpx::Validated v;
  v.Set("name", Value("Ada L"));
  v.Set("email", Value("  Ada@Example.COM "));
  v.Set("password", Value(nullptr));
  // per_page 0 is below the minimum, so the list builder must raise it to 1.
  v.Set("per_page", Value(int64_t{0}));
  v.Set("search", Value("  ada "));

  CreateUserData c = CreateUserDataFromAdmin(v);
  EXPECT_EQ(c.Email, "ada@example.com");
  EXPECT_EQ(c.Name, "Ada L");

  UpdateUserData u = UpdateUserDataFromArray(v);
  EXPECT_EQ(u.Name, "Ada L");
  EXPECT_EQ(u.Email, "ada@example.com");
  EXPECT_FALSE(u.Password) << "a null password leaves the password alone";
  v.Set("password", Value(""));
  EXPECT_FALSE(UpdateUserDataFromArray(v).Password) << "so does an empty one";
  v.Set("password", Value("new-one"));
  EXPECT_EQ(UpdateUserDataFromArray(v).Password, "new-one");

  httpx::Validated nameOnly;
  nameOnly.Set("name", Value("B"));
  UpdateUserData n = UpdateUserDataFromArray(nameOnly);
  EXPECT_FALSE(n.Email);
  EXPECT_FALSE(n.Password);

  UserListData l = UserListDataFromAdmin(v, 3);
  EXPECT_EQ(l.PerPage, 1);
  EXPECT_EQ(l.Search, "ada");
  EXPECT_EQ(l.Page, 3);
  // With no fields at all the page size falls back to 15.
  EXPECT_EQ(UserListDataFromAdmin(httpx::Validated(), 1).PerPage, 15);
}

TEST_P(UserTest, CreateStoresTheHashFindAndListReadItBack) {
  models::User a = Admin("ada");
  EXPECT_NE(a.Password, "secret-ada");
  EXPECT_TRUE(models::CheckPassword("secret-ada", a.Password));
  Admin("bob");
  Token(a, "t1");

  Result<models::User> found = m_->FindUserByID.Execute(a.ID);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Email, "ada@example.com");
  EXPECT_EQ(Refusal(m_->FindUserByID.Execute(999).error()),
            (std::pair<int, std::string>{404, "User not found"}));

  // Empty search, one per page, page one: Total counts both users while the page holds only the
  // newer one.
  Result<models::Page<models::User>> page = m_->ListUsers.Execute({"", 1, 1});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Name, "bob") << "newest first";
  // "ada@" matches only ada's address, whose single token t1 shows up as TokensCount 1.
  page = m_->ListUsers.Execute({"ada@", 15, 1});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].TokensCount, 1);

  Result<models::User> dup = m_->CreateUser.Execute({"Again", "ada@example.com", "x"});
  EXPECT_FALSE(dup.ok()) << "a duplicate e-mail is the database's error";
}

TEST_P(UserTest, UpdatesAgainstTheTokensThatSurvive) {
  struct Case {
    const char* name;
    UpdateUserData data;
    bool own;  // the target is the acting user, signed in with "current"
    std::set<std::string> survivors;
    const char* password;  // the password that works afterwards
  };
  const std::vector<Case> cases = {
      {"empty password", UpdateUserDataFromArray([] {
         httpx::Validated v;
         v.Set("password", Value(nullptr));
         return v;
       }()),
       true, {"current", "other1", "other2"}, "secret-u0"},
      {"name only", {std::string("Renamed"), std::nullopt, std::nullopt}, false,
       {"current", "other1", "other2"}, "secret-u1"},
      {"own password", {std::nullopt, std::nullopt, std::string("fresh-pass")}, true, {"current"},
       "fresh-pass"},
      {"another's password", {std::nullopt, std::nullopt, std::string("fresh-pass")}, false, {},
       "fresh-pass"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // i is incremented between the two names: case 0 makes u0 and by1, case 1 makes u1 and by2,
    // which is why the expected passwords are secret-u0 and secret-u1.
    models::User target = Admin("u" + std::to_string(i++));
    models::User bystander = Admin("by" + std::to_string(i));
    models::PersonalAccessToken current = Token(target, "current");
    Token(target, "other1");
    Token(target, "other2");
    // The bystander's token shows that deleting tokens stays confined to the target.
    Token(bystander, "theirs");
    // Only the own cases set CurrentAccessToken, so on a password change only they keep "current";
    // for another's password every token goes.
    if (c.own) target.CurrentAccessToken = current;

    Result<models::User> got = m_->UpdateUser.Execute(target, c.data);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(TokenNames(target), c.survivors);
    EXPECT_EQ(TokenNames(bystander), std::set<std::string>{"theirs"});
    EXPECT_TRUE(models::CheckPassword(c.password, got->Password));
    if (c.data.Name) {
      EXPECT_EQ(got->Name, *c.data.Name);
    }
  }
}

TEST_P(UserTest, UpdateStoresTheEmailNormalisedAndRefusesAnOverlongPassword) {
  models::User a = Admin("ada");
  httpx::Validated v;
  v.Set("email", Value(" NEW@Example.com "));
  Result<models::User> got = m_->UpdateUser.Execute(a, UpdateUserDataFromArray(v));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Email, "new@example.com");

  Token(a, "kept");
  // 73 bytes is over bcrypt's 72, so hashing fails before the transaction and the name change in
  // the same update is not written either.
  Result<models::User> longer =
      m_->UpdateUser.Execute(a, {std::string("Other"), std::nullopt, std::string(73, 'x')});
  EXPECT_FALSE(longer.ok());
  Result<models::User> after = m_->FindUserByID.Execute(a.ID);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Name, "ada") << "nothing is written when the password is refused";
  EXPECT_EQ(TokenNames(a), std::set<std::string>{"kept"});
}

TEST_P(UserTest, DeleteRefusals) {
  models::User a = Admin("ada");
  models::User b = Admin("bob");
  Token(b, "t");
  // The self check comes before any count, so it refuses even while bob still exists.
  EXPECT_EQ(Refusal(m_->DeleteUser.Execute(a, a)),
            (std::pair<int, std::string>{422, "You cannot delete your own account"}))
      << "even with another administrator left";

  // Target bob, actor ada: allowed, leaving ada alone.
  ASSERT_OK(m_->DeleteUser.Execute(b, a));
  EXPECT_EQ(Users(), 1);
  EXPECT_TRUE(TokenNames(b).empty()) << "the deleted user's tokens go with it";

  // bob's stale session deleting the last administrator.
  EXPECT_EQ(Refusal(m_->DeleteUser.Execute(a, b)),
            (std::pair<int, std::string>{422, "At least one administrator must remain"}));
  // Still the self refusal, not the last-administrator one, because the id comparison runs first.
  EXPECT_EQ(Refusal(m_->DeleteUser.Execute(a, a)),
            (std::pair<int, std::string>{422, "You cannot delete your own account"}));
  EXPECT_EQ(Users(), 1);
}

TEST_P(UserTest, TwoAdministratorsDeletingEachOtherLeaveOne) {
  // Repeated so that an interleaving where both counts see two users has many chances to show.
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Back to exactly two administrators.
    ASSERT_OK(app_->Q.Exec("DELETE FROM users").error());
    models::User a = Admin("a" + std::to_string(round));
    models::User b = Admin("b" + std::to_string(round));

    // Both threads wait here so their deletions start at the same moment.
    std::barrier start(2);
    Error errA, errB;
    std::thread ta([&] {
      start.arrive_and_wait();
      errA = m_->DeleteUser.Execute(b, a);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      errB = m_->DeleteUser.Execute(a, b);
    });
    ta.join();
    tb.join();

    ASSERT_EQ(Users(), 1);
    // The winner returns the null error and the loser the refusal, so exactly one is set.
    EXPECT_NE(static_cast<bool>(errA), static_cast<bool>(errB)) << "exactly one deletion wins";
    const Error& lost = errA ? errA : errB;
    EXPECT_EQ(Refusal(lost),
              (std::pair<int, std::string>{422, "At least one administrator must remain"}));
  }
}

// Each TEST_P runs once per dialect that testdb lists, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, UserTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::user
