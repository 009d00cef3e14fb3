// Administrators, personal access tokens and password hashing, over the
// real schema on SQLite and PostgreSQL.

#include "models/user.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "config/config.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;

// Sets BCRYPT_ROUNDS for one test and puts the old configuration back.
class ScopedRounds {
 public:
  // Copies the current configuration so the destructor can restore it exactly, then installs a
  // copy that differs only in BcryptRounds. The configuration is process-wide, so the change is
  // visible everywhere until restored.
  explicit ScopedRounds(int64_t rounds) : saved_(*config::Get()) {
    config::Config c = saved_;
    c.BcryptRounds = rounds;
    config::Set(c);
  }
  ~ScopedRounds() { config::Set(saved_); }

 private:
  config::Config saved_;
};

// Also true for the empty string; callers check the length separately, as the token test does with
// 64.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class UserDBTest : public testrecords::RecordsTest {
 protected:
  User NewUser(const std::string& email, const std::string& name = "Admin") {
    Attrs a;
    // The password column gets a fixed placeholder string; these database tests never check it
    // against a password.
    a.Set("name", name).Set("email", email).Set("password", "$2y$04$hash");
    auto u = CreateUser(q_, a);
    EXPECT_TRUE(u.ok()) << u.error().Message();
    EXPECT_TRUE(u.ok() && u->has_value());
    // After a failure the EXPECTs have recorded it, and a default User with ID 0 lets the test
    // continue.
    return u.ok() && u->has_value() ? **u : User{};
  }
  models::NewToken Token(const User& u, const std::string& name = "api") {
    auto t = CreateToken(q_, u, name);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : models::NewToken{};
  }
  // Reads ids straight from the table, filtered only by tokenable_id and in ascending order, so
  // the deletion tests can compare exact remaining lists.
  std::vector<int64_t> TokenIDs(int64_t userID) {
    auto rows = q_.Rows(
        "SELECT id FROM personal_access_tokens WHERE tokenable_id = ? ORDER BY id", {userID});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<int64_t> out;
    for (const dbx::Row& r : rows.value_or({})) out.push_back(r.Int64("id"));
    return out;
  }
};

// Both halves of the contract: the plain text is "<id>|" plus a 40-character alphanumeric secret,
// and the row holds only that secret's 64-digit lower-case hex hash.
TEST_P(UserDBTest, CreateTokenShowsTheSecretOnceAndStoresItsHash) {
  User u = NewUser("a@example.com");
  models::NewToken t = Token(u, "laptop");
  const std::string prefix = std::to_string(t.AccessToken.ID) + "|";
  ASSERT_TRUE(t.PlainTextToken.starts_with(prefix)) << t.PlainTextToken;
  const std::string secret = t.PlainTextToken.substr(prefix.size());
  ASSERT_EQ(secret.size(), 40u);
  EXPECT_EQ(secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(t.AccessToken.TokenableType, "App\\Models\\User");
  EXPECT_EQ(t.AccessToken.TokenableID, u.ID);
  // CreateToken does not read the row back, so the returned CreatedAt is absent although the
  // stored row has created_at set.
  EXPECT_FALSE(t.AccessToken.CreatedAt.has_value());

  auto row = q_.First("SELECT * FROM personal_access_tokens WHERE id = ?", {t.AccessToken.ID});
  ASSERT_TRUE(row.ok() && row->has_value()) << row.error().Message();
  const std::string stored = (*row)->String("token");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_TRUE(IsLowerHex(stored));
  EXPECT_EQ(stored, hashToken(secret));
  EXPECT_EQ(stored, t.AccessToken.Token);
  EXPECT_EQ((*row)->String("abilities"), "[\"*\"]");
  EXPECT_EQ((*row)->String("tokenable_type"), "App\\Models\\User");
  EXPECT_EQ((*row)->String("name"), "laptop");
  EXPECT_FALSE((*row)->IsNull("created_at"));
}

TEST(HashTokenTest, IsLowerCaseHexSHA256) {
  // Fixed SHA-256 digests of the empty string and of "abc" pin the encoding to lower-case hex.
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(UserDBTest, FindTokenAcceptsOnlyTheRightSecretForTheId) {
  User u = NewUser("a@example.com");
  models::NewToken t = Token(u);
  models::NewToken other = Token(u, "other");
  const std::string id = std::to_string(t.AccessToken.ID);
  const std::string secret = t.PlainTextToken.substr(id.size() + 1);
  const std::string otherSecret =
      other.PlainTextToken.substr(std::to_string(other.AccessToken.ID).size() + 1);
  // An expired token is still found: the caller decides what expiry means.
  ASSERT_TRUE(q_.Exec("UPDATE personal_access_tokens SET expires_at = ? WHERE id = ?",
                      {At(2000, 1, 1), t.AccessToken.ID})
                  .ok());

  // One plain text and whether FindToken should return token t for it. t was given an expiry in
  // 2000 beforehand, to show that expiry is ignored.
  struct Case {
    std::string name;
    std::string text;
    bool found;
  };
  // The rejections cover a valid id with a wrong, foreign or empty secret, and ids that are
  // unparseable, unknown or empty. The "+"-signed id is expected to parse, and a bare secret is
  // found by its hash alone.
  const std::vector<Case> cases = {
      {"full text", t.PlainTextToken, true},
      {"wrong secret", id + "|" + std::string(40, 'x'), false},
      {"secret of another token", id + "|" + otherSecret, false},
      {"empty secret", id + "|", false},
      {"non-numeric id", "abc|" + secret, false},
      {"id out of range", "99999999999999999999|" + secret, false},
      {"missing id", "0|" + secret, false},
      {"empty id", "|" + secret, false},
      {"plus-signed id", "+" + id + "|" + secret, true},
      {"bare secret", secret, true},
      {"bare wrong secret", std::string(40, 'x'), false},
  };
  for (const Case& c : cases) {
    auto found = FindToken(q_, c.text);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Message();
    EXPECT_EQ(found->has_value(), c.found) << c.name;
    // A found result must be t itself, with its owner and the expiry written above, never the
    // other token.
    if (c.found && found->has_value()) {
      EXPECT_EQ((*found)->ID, t.AccessToken.ID) << c.name;
      EXPECT_EQ((*found)->TokenableID, u.ID) << c.name;
      EXPECT_EQ((*found)->ExpiresAt, At(2000, 1, 1)) << c.name;
    }
  }
}

TEST_P(UserDBTest, FindTokenWithEmptyTextRunsNoQuery) {
  // The counting executor records every statement, so zero shows that the empty text returns
  // before any query.
  testrecords::CountingExecutor ex = Counter();
  auto found = FindToken(Through(ex), "");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(ex.statements, 0);
}

TEST_P(UserDBTest, FindTokenReturnsDatabaseErrors) {
  testrecords::CountingExecutor ex = Counter();
  // With every statement on the table failing, both the id path and the bare-secret path must
  // return the error rather than none.
  ex.failOn = "personal_access_tokens";
  EXPECT_FALSE(FindToken(Through(ex), "1|secret").ok());
  EXPECT_FALSE(FindToken(Through(ex), "secret").ok());
}

TEST_P(UserDBTest, TokenDeletionStaysWithinTheUser) {
  User a = NewUser("a@example.com");
  User b = NewUser("b@example.com");
  int64_t a1 = Token(a).AccessToken.ID;
  int64_t a2 = Token(a).AccessToken.ID;
  int64_t a3 = Token(a).AccessToken.ID;
  int64_t b1 = Token(b).AccessToken.ID;

  // User a with b's token id must delete nothing, since the delete is scoped by owner.
  ASSERT_OK(DeleteUserToken(q_, a.ID, b1));
  EXPECT_EQ(TokenIDs(b.ID), (std::vector<int64_t>{b1}));
  EXPECT_EQ(TokenIDs(a.ID), (std::vector<int64_t>{a1, a2, a3}));

  ASSERT_OK(DeleteUserToken(q_, a.ID, a1));
  EXPECT_EQ(TokenIDs(a.ID), (std::vector<int64_t>{a2, a3}));

  ASSERT_OK(DeleteUserTokensExcept(q_, a.ID, a3));
  EXPECT_EQ(TokenIDs(a.ID), (std::vector<int64_t>{a3}));
  // Keeping another user's token keeps none of this user's.
  ASSERT_OK(DeleteUserTokensExcept(q_, a.ID, b1));
  EXPECT_TRUE(TokenIDs(a.ID).empty());
  EXPECT_EQ(TokenIDs(b.ID), (std::vector<int64_t>{b1}));

  Token(b);
  // A keptTokenID of 0 keeps none, so all of b's tokens go.
  ASSERT_OK(DeleteUserTokensExcept(q_, b.ID, 0));
  EXPECT_TRUE(TokenIDs(b.ID).empty());
  int64_t b3 = Token(b).AccessToken.ID;
  // a has no tokens left by now; deleting them must leave b's new token untouched.
  ASSERT_OK(DeleteUserTokens(q_, a.ID));
  EXPECT_EQ(TokenIDs(b.ID), (std::vector<int64_t>{b3}));
  ASSERT_OK(DeleteToken(q_, b3));
  EXPECT_TRUE(TokenIDs(b.ID).empty());
}

TEST_P(UserDBTest, TouchTokenSetsLastUsedOnly) {
  User u = NewUser("a@example.com");
  // The token is created under the first fake time and touched after the clock moves to 9:30, so
  // the two timestamps differ.
  std::optional<clock::ScopedFakeTime> fake(std::in_place, At(2026, 10, 15, 8, 0, 0));
  models::NewToken t = Token(u);
  fake->Set(At(2026, 10, 15, 9, 30, 0));
  ASSERT_OK(TouchToken(q_, t.AccessToken.ID));
  auto found = FindToken(q_, t.PlainTextToken);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->LastUsedAt, At(2026, 10, 15, 9, 30, 0));
  // UpdatedAt keeps the creation time, which shows that TouchToken writes last_used_at alone.
  EXPECT_EQ((*found)->UpdatedAt, At(2026, 10, 15, 8, 0, 0));
  EXPECT_EQ((*found)->CreatedAt, At(2026, 10, 15, 8, 0, 0));
}

TEST_P(UserDBTest, UserQueries) {
  User first = NewUser("first@example.com", "First");
  User second = NewUser("second@example.com", "Second");
  Token(second);
  Token(second);

  EXPECT_EQ(first.Email, "first@example.com");
  // CreateUser returns its user through FindUser, whose query has no tokens_count, so the count
  // stays absent.
  EXPECT_FALSE(first.TokensCount.has_value());
  EXPECT_FALSE(first.RememberToken.has_value());
  EXPECT_FALSE(first.EmailVerifiedAt.has_value());
  EXPECT_TRUE(first.CreatedAt.has_value());

  // Page 0 with perPage 0 is expected to return both rows and report a page size of 15. second
  // comes first because ids are ordered descending.
  auto page = ListUsers(q_, "", 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Total, 2);
  EXPECT_EQ(page->PerPage, 15);
  EXPECT_EQ(page->Items[0].ID, second.ID);  // newest first
  // second holds the two tokens created above; first has none, which is reported as 0 rather than
  // absent.
  EXPECT_EQ(page->Items[0].TokensCount, 2);
  EXPECT_EQ(page->Items[1].TokensCount, 0);

  auto searched = ListUsers(q_, "first@", 1, 15);
  ASSERT_TRUE(searched.ok()) << searched.error().Message();
  ASSERT_EQ(searched->Items.size(), 1u);
  EXPECT_EQ(searched->Items[0].ID, first.ID);
  EXPECT_EQ(searched->Total, 1);
  auto byName = ListUsers(q_, "Secon", 1, 15);
  ASSERT_TRUE(byName.ok());
  ASSERT_EQ(byName->Items.size(), 1u);
  EXPECT_EQ(byName->Items[0].ID, second.ID);

  auto found = FindUserByEmail(q_, "second@example.com");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->ID, second.ID);
  auto missing = FindUser(q_, 999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto oldest = OldestUser(q_);
  ASSERT_TRUE(oldest.ok() && oldest->has_value());
  EXPECT_EQ((*oldest)->ID, first.ID);

  // An address counts only when a user other than exceptID holds it; 0 excludes nobody.
  EXPECT_FALSE(*UserEmailExists(q_, "first@example.com", first.ID));
  EXPECT_TRUE(*UserEmailExists(q_, "first@example.com", second.ID));
  EXPECT_TRUE(*UserEmailExists(q_, "first@example.com", 0));
  EXPECT_FALSE(*UserEmailExists(q_, "nobody@example.com", 0));

  Attrs dup;
  dup.Set("name", "Dup").Set("email", "first@example.com").Set("password", "x");
  // An existing email is expected to make the insert fail, so no second user is created.
  EXPECT_FALSE(CreateUser(q_, dup).ok());

  Attrs change;
  change.Set("remember_token", "remember-me");
  ASSERT_OK(UpdateUser(q_, first.ID, change));
  auto changed = FindUser(q_, first.ID);
  ASSERT_TRUE(changed.ok() && changed->has_value());
  EXPECT_EQ((*changed)->RememberToken, "remember-me");

  EXPECT_EQ(*CountUsers(q_), 2);
  ASSERT_OK(DeleteUser(q_, second.ID));
  EXPECT_EQ(*CountUsers(q_), 1);
  EXPECT_EQ(TokenIDs(second.ID).size(), 2u);  // the caller removes the tokens
  ASSERT_OK(DeleteUser(q_, first.ID));
  EXPECT_FALSE(*UsersExist(q_));
  auto none = OldestUser(q_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Every UserDBTest runs once for each dialect the test database helper provides.
INSTANTIATE_TEST_SUITE_P(Dialects, UserDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

TEST(UserTest, IsComparesIdsAndNeverMatchesNone) {
  User a;
  a.ID = 1;
  User sameID;
  sameID.ID = 1;
  sameID.Name = "other name";
  User b;
  b.ID = 2;
  // Is compares IDs only; differing names do not matter.
  EXPECT_TRUE(a.Is(&sameID));
  EXPECT_FALSE(a.Is(&b));
  EXPECT_FALSE(a.Is(nullptr));
  EXPECT_TRUE(Is(&a, &sameID));
  EXPECT_FALSE(Is(nullptr, &a));
  EXPECT_FALSE(Is(&a, nullptr));
  EXPECT_FALSE(Is(nullptr, nullptr));
}

TEST(PasswordTest, HashesWithTheConfiguredCostAndVerifies) {
  // The hash must carry the configured cost, so its prefix is "$2y$05$", and its length is
  // bcrypt's usual 60.
  ScopedRounds rounds(5);
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2y$05$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword("correct horse", *hash));
  // A trailing space makes a different password, so it must not verify.
  EXPECT_FALSE(CheckPassword("correct horse ", *hash));
  EXPECT_FALSE(CheckPassword("", *hash));
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again.ok());
  // Each call draws a new salt, so two hashes of the same password differ although both verify.
  EXPECT_NE(*again, *hash);  // a fresh salt every time
  auto empty = HashPassword("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(CheckPassword("", *empty));
}

TEST(PasswordTest, CostHasAFloorOfFourAndACeilingOf31) {
  {
    // A negative rounds value is raised to the floor of 4.
    ScopedRounds rounds(-3);
    auto hash = HashPassword("pw");
    ASSERT_TRUE(hash.ok());
    EXPECT_TRUE(hash->starts_with("$2y$04$")) << *hash;
  }
  // 32 exceeds the ceiling, so hashing is refused rather than clamped.
  ScopedRounds rounds(32);
  EXPECT_FALSE(HashPassword("pw").ok());
}

TEST(PasswordTest, RefusesWhatBcryptWouldSilentlyShorten) {
  ScopedRounds rounds(4);
  const std::string max(72, 'p');
  auto hash = HashPassword(max);
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_TRUE(CheckPassword(max, *hash));
  // One byte past 72, or an embedded NUL, is refused when hashing.
  EXPECT_FALSE(HashPassword(max + "q").ok());
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)).ok());
  // Comparing works for any length, as bcrypt reads only 72 bytes.
  EXPECT_TRUE(CheckPassword(max + std::string(600, 'q'), *hash));
  // 71 bytes are fewer than the 72 that were hashed, so CheckPassword does not merely match a
  // prefix.
  EXPECT_FALSE(CheckPassword(std::string(71, 'p'), *hash));
  // A NUL is refused by CheckPassword even when the bytes before it would match.
  EXPECT_FALSE(CheckPassword(std::string("pp\0", 3), *hash));
}

TEST(PasswordTest, VerifiesHashesMadeElsewhere) {
  // Published crypt_blowfish test vectors.
  EXPECT_TRUE(CheckPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_TRUE(
      CheckPassword("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
  EXPECT_FALSE(
      CheckPassword("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // The same hash under the newer prefixes.
  EXPECT_TRUE(CheckPassword("U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_TRUE(CheckPassword("U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(PasswordTest, RefusesOtherAndMalformedHashes) {
  // The empty string, plain text, other crypt schemes, the unaccepted "$2x$" prefix and truncated
  // bcrypt strings must all fail for any password.
  const std::vector<std::string> hashes = {
      "",
      "plain",
      "gaC7Qz.3Al3gI",                       // DES of "abc" with salt "ga"
      "$1$abcdefgh$Kn5qrjcQzV7oAHBJ23Cu3/",  // MD5-crypt of "abc"
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.",
  };
  for (const std::string& h : hashes) {
    EXPECT_FALSE(CheckPassword("abc", h)) << h;
    EXPECT_FALSE(CheckPassword("U*U", h)) << h;
  }
}

}  // namespace
}  // namespace vekplane::models
