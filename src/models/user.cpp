/*
 * Maps rows of the users and personal_access_tokens tables to plain records, runs every query on
 * them through the given Q, and hashes and checks bcrypt passwords. The row readers feed the
 * single-row and paged lookups. CreateToken draws a random secret, stores only its SHA-256 and
 * returns "<id>|<secret>". FindToken later splits that text, finds the row by id and compares
 * hashes. HashPassword and NeedsRehash each read the configured cost on every call, so they agree
 * only while the configuration stays the same between the calls.
 */
#include "models/user.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "support/random.h"

namespace vekplane::models {
namespace {

// Length of the random secret; the token tests expect exactly this many letters and digits after
// the "|".
constexpr size_t kSecretLength = 40;
// Bounds of the bcrypt cost. A configured value below 4 is raised to 4, so -3 hashes as "$2y$04$",
// and a value above 31 is refused.
constexpr int64_t kMinCost = 4;
constexpr int64_t kMaxCost = 31;

// Shared by the single-user lookups: a database error passes through, and no row becomes an empty
// optional rather than an error.
Result<std::optional<User>> findUser(const Q& q, std::string_view sql, const dbx::Args& args) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, args));
  if (!row) return std::optional<User>();
  return std::optional<User>(userFromRow(*row));
}

// Only these three prefixes count as bcrypt. "$2x$" and every other scheme make CheckPassword
// false and NeedsRehash true.
bool IsBcryptHash(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

User userFromRow(const dbx::Row& r) {
  User u;
  u.ID = r.Int64("id");
  u.Name = r.String("name");
  u.Email = r.String("email");
  u.EmailVerifiedAt = r.Time("email_verified_at");
  u.Password = r.String("password");
  u.RememberToken = r.NullString("remember_token");
  u.CreatedAt = r.Time("created_at");
  u.UpdatedAt = r.Time("updated_at");
  // Only the ListUsers query selects this column, so other reads leave TokensCount absent instead
  // of failing on a missing column.
  if (r.Has("tokens_count")) u.TokensCount = r.NullInt("tokens_count");
  return u;
}

Result<Page<User>> ListUsers(const Q& q, std::string_view search, int64_t page, int64_t perPage) {
  where w;
  w.addSearch({"name", "email"}, search);
  // The correlated subquery counts each user's tokens in the same statement; the where applies to
  // users, and "id DESC" puts the newest first.
  return q.Paged<User>(
      "users", w,
      "SELECT users.*, (SELECT COUNT(*) FROM personal_access_tokens WHERE tokenable_type = "
      "'App\\Models\\User' AND tokenable_id = users.id) AS tokens_count FROM users",
      "id DESC", page, perPage, userFromRow);
}

Result<std::optional<User>> FindUser(const Q& q, int64_t id) {
  return findUser(q, "SELECT * FROM users WHERE id = ?", {id});
}

Result<std::optional<User>> FindUserByEmail(const Q& q, std::string_view email) {
  return findUser(q, "SELECT * FROM users WHERE email = ?", {email});
}

Result<std::optional<User>> OldestUser(const Q& q) {
  return findUser(q, "SELECT * FROM users ORDER BY id ASC LIMIT 1", {});
}

Result<std::optional<User>> CreateUser(const Q& q, Attrs& attrs) {
  // Re-reads the inserted row so the result carries the values the database filled in. A failed
  // insert, such as a duplicate email, returns its error.
  VEK_TRY(int64_t id, q.Insert("users", attrs));
  return FindUser(q, id);
}

Error UpdateUser(const Q& q, int64_t id, Attrs& attrs) { return q.Update("users", id, attrs); }

Error DeleteUser(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM users WHERE id = ?", {id}).error();
}

Result<int64_t> CountUsers(const Q& q) { return q.Count("SELECT COUNT(*) FROM users"); }

Result<bool> UsersExist(const Q& q) {
  VEK_TRY(int64_t n, CountUsers(q));
  return n > 0;
}

// An exceptID of 0 excludes no real row, so it tests every user. A user's own address checked with
// its own id gives false.
Result<bool> UserEmailExists(const Q& q, std::string_view email, int64_t exceptID) {
  VEK_TRY(int64_t n, q.Count("SELECT COUNT(*) FROM users WHERE email = ? AND id != ?",
                             {email, exceptID}));
  return n > 0;
}

std::string hashToken(std::string_view text) {
  return base::Sha256Hex(text);
}

PersonalAccessToken patFromRow(const dbx::Row& r) {
  PersonalAccessToken t;
  t.ID = r.Int64("id");
  t.TokenableType = r.String("tokenable_type");
  t.TokenableID = r.Int64("tokenable_id");
  t.Name = r.String("name");
  t.Token = r.String("token");
  t.LastUsedAt = r.Time("last_used_at");
  t.ExpiresAt = r.Time("expires_at");
  t.CreatedAt = r.Time("created_at");
  t.UpdatedAt = r.Time("updated_at");
  return t;
}

Result<NewToken> CreateToken(const Q& q, const User& user, std::string_view name) {
  // Only the hash of this secret is stored; the plain secret leaves this function once, inside
  // PlainTextToken.
  const std::string secret = support::Random(kSecretLength);
  NewToken out;
  PersonalAccessToken& t = out.AccessToken;
  t.TokenableType = std::string(kUserTokenableType);
  t.TokenableID = user.ID;
  t.Name = std::string(name);
  t.Token = hashToken(secret);
  Attrs a;
  a.Set("tokenable_type", t.TokenableType)
      .Set("tokenable_id", t.TokenableID)
      .Set("name", t.Name)
      .Set("token", t.Token)
      .Set("abilities", "[\"*\"]");
  // The id exists only after the insert, so the plain text is assembled afterwards. The row is not
  // re-read, so the returned times stay absent.
  VEK_TRY(t.ID, q.Insert("personal_access_tokens", a));
  out.PlainTextToken = std::to_string(t.ID) + "|" + secret;
  return out;
}

Result<std::optional<PersonalAccessToken>> FindToken(const Q& q, std::string_view plainText) {
  using Found = std::optional<PersonalAccessToken>;
  if (plainText.empty()) return Found();
  // A text with no "|" is treated as a bare secret and looked up by its hash alone.
  const size_t bar = plainText.find('|');
  if (bar == std::string_view::npos) {
    const std::string hash = hashToken(plainText);
    VEK_TRY(std::optional<dbx::Row> row,
            q.First("SELECT * FROM personal_access_tokens WHERE token = ?", {hash}));
    if (!row) return Found();
    return Found(patFromRow(*row));
  }
  // An id that fails to parse means not found, not an error: "abc|…", "|…" and ids beyond 64 bits
  // all return none.
  Result<int64_t> id = base::ParseInt(plainText.substr(0, bar));
  if (!id.ok()) return Found();
  VEK_TRY(std::optional<dbx::Row> row,
          q.First("SELECT * FROM personal_access_tokens WHERE id = ?", {*id}));
  if (!row) return Found();
  PersonalAccessToken t = patFromRow(*row);
  // The id alone never authenticates. "<id>|" with a wrong or empty secret hashes to a different
  // value and yields none.
  if (!base::ConstantTimeEqual(t.Token, hashToken(plainText.substr(bar + 1)))) return Found();
  return Found(std::move(t));
}

// Stamps only last_used_at, with the clock's now, so updated_at keeps its insert value.
Error TouchToken(const Q& q, int64_t tokenID) {
  return q.Exec("UPDATE personal_access_tokens SET last_used_at = ? WHERE id = ?",
                {clock::Now(), tokenID})
      .error();
}

Error DeleteToken(const Q& q, int64_t tokenID) {
  return q.Exec("DELETE FROM personal_access_tokens WHERE id = ?", {tokenID}).error();
}

// The owner conditions make a token id that belongs to another user delete nothing.
Error DeleteUserToken(const Q& q, int64_t userID, int64_t tokenID) {
  return q
      .Exec("DELETE FROM personal_access_tokens WHERE tokenable_type = ? AND tokenable_id = ? "
            "AND id = ?",
            {kUserTokenableType, userID, tokenID})
      .error();
}

Error DeleteUserTokens(const Q& q, int64_t userID) {
  return q
      .Exec("DELETE FROM personal_access_tokens WHERE tokenable_type = ? AND tokenable_id = ?",
            {kUserTokenableType, userID})
      .error();
}

// A keptTokenID of 0, or an id owned by another user, matches none of this user's rows, so every
// token of the user is deleted.
Error DeleteUserTokensExcept(const Q& q, int64_t userID, int64_t keptTokenID) {
  return q
      .Exec("DELETE FROM personal_access_tokens WHERE tokenable_type = ? AND tokenable_id = ? "
            "AND id != ?",
            {kUserTokenableType, userID, keptTokenID})
      .error();
}

Result<std::string> HashPassword(std::string_view password) {
  // Longer passwords are refused instead of truncated, since bcrypt would ignore every byte past
  // the 72nd.
  if (password.size() > kMaxPasswordBytes) {
    return Error("password is longer than 72 bytes");
  }
  // A NUL ends the C string handed to crypt_rn, so only the bytes before it would be hashed.
  if (password.find('\0') != std::string_view::npos) {
    return Error("password contains a NUL byte");
  }
  const int64_t cost = std::max(kMinCost, config::Get()->BcryptRounds);
  if (cost > kMaxCost) return Error("bcrypt cost above 31");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no entropy given (nullptr, 0), crypt_gensalt_rn obtains random salt bytes itself and
  // writes a "$2y$NN$…" setting; on failure errno tells why.
  if (crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Error(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  // Each call gets its own crypt_data, so concurrent calls share no crypt state; the struct is
  // large, so it goes on the heap.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // crypt_rn may report failure either as a null pointer or as a string starting with "*", so both
  // are checked.
  if (hash == nullptr || hash[0] == '*') return Error("bcrypt hashing failed");
  return std::string(hash);
}

bool NeedsRehash(std::string_view hash) {
  // "$2y$" two digits "$": the cost is the two digits.
  if (!IsBcryptHash(hash) || hash.size() < 7 || hash[6] != '$') return true;
  // The two digits after the prefix are the cost: "$2y$05$…" gives 5, which is then compared with
  // max(4, BcryptRounds) as configured now.
  const char hi = hash[4], lo = hash[5];
  if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return true;
  return (hi - '0') * 10 + (lo - '0') != std::max(kMinCost, config::Get()->BcryptRounds);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (!IsBcryptHash(hash) || password.find('\0') != std::string_view::npos) return false;
  // bcrypt ignores every byte after the 72nd; libxcrypt refuses very long
  // inputs outright, so hand it only the bytes that count.
  const std::string phrase(password.substr(0, kMaxPasswordBytes));
  // The whole stored hash serves as the setting, so crypt_rn reuses its prefix, cost and salt, and
  // a matching password reproduces the hash exactly.
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // A malformed or truncated hash makes crypt_rn fail, which counts as no match.
  if (out == nullptr || out[0] == '*') return false;
  return base::ConstantTimeEqual(out, hash);
}

}  // namespace vekplane::models
