#ifndef VEKPLANE_MODELS_USER_H_
#define VEKPLANE_MODELS_USER_H_

// User is one row of `users`: an administrator of the panel and the admin
// API. PersonalAccessToken is one row of `personal_access_tokens`: a bearer
// token of one administrator, shown once as "<id>|<secret>" and stored only
// as the SHA-256 of its secret. Below them: their row readers, every query
// of the two tables, and the bcrypt hashing of the passwords kept in
// `users.password`.
//
//   VEK_TRY(models::NewToken t, models::CreateToken(q, user, "api"));
//   send(t.PlainTextToken);  // the only place the secret ever appears
//   ...
//   VEK_TRY(std::optional<models::PersonalAccessToken> pat,
//           models::FindToken(q, bearer));
//
// Records are plain values. The queries keep no state and take no lock; they
// run through the Q they are given (the pool, or the caller's transaction).
// HashPassword reads the process-wide configuration (which has its own
// lock); the password functions are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "models/attrs.h"
#include "models/models.h"
#include "models/page.h"

namespace vekplane::models {

// The owner kind of every personal access token (`tokenable_type`).
inline constexpr std::string_view kUserTokenableType = "App\\Models\\User";

struct PersonalAccessToken {
  int64_t ID = 0;  // also the part of the plain text before "|"
  std::string TokenableType;
  int64_t TokenableID = 0;  // the owning user
  std::string Name;
  std::string Token;  // lower-case hex SHA-256 of the secret
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpiresAt;  // never set here; the caller decides what it means
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
};

struct User {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  std::optional<Time> EmailVerifiedAt;
  std::string Password;  // the bcrypt hash, never the password
  std::optional<std::string> RememberToken;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Set only by ListUsers; absent everywhere else.
  std::optional<int64_t> TokensCount;
  // The token that authenticated the current request; set by the API's
  // authentication, never read from the table.
  std::optional<PersonalAccessToken> CurrentAccessToken;

  // Same ID as `other`; false when other is null.
  bool Is(const User* other) const { return other != nullptr && other->ID == ID; }
};

// Same user; false when either side is null (two nulls included).
inline bool Is(const User* a, const User* b) { return a != nullptr && a->Is(b); }

// The result of CreateToken. PlainTextToken ("<id>|<40-character secret>")
// exists only here: nothing stores it.
struct NewToken {
  PersonalAccessToken AccessToken;
  std::string PlainTextToken;
};

// Reads the columns of `users`; `tokens_count`, when the row has that
// column, sets TokensCount (absent when NULL). CurrentAccessToken stays
// absent.
User userFromRow(const dbx::Row& row);

// One page of users, newest first, each with TokensCount. A non-empty
// search matches name or e-mail anywhere (LIKE, used as given).
Result<Page<User>> ListUsers(const Q& q, std::string_view search, int64_t page, int64_t perPage);
// None when missing.
Result<std::optional<User>> FindUser(const Q& q, int64_t id);
// Exact comparison as the database makes it; none when missing.
Result<std::optional<User>> FindUserByEmail(const Q& q, std::string_view email);
// The first administrator created (lowest id); none when there is none.
Result<std::optional<User>> OldestUser(const Q& q);
// Inserts with timestamps (attrs is extended in place), then FindUser.
Result<std::optional<User>> CreateUser(const Q& q, Attrs& attrs);
// No columns: nothing runs. Otherwise stamps `updated_at`.
Error UpdateUser(const Q& q, int64_t id, Attrs& attrs);
// Deletes the row only; the caller removes the tokens (DeleteUserTokens).
Error DeleteUser(const Q& q, int64_t id);
Result<int64_t> CountUsers(const Q& q);
Result<bool> UsersExist(const Q& q);
// Whether a user other than `exceptID` has the address (0 tests them all).
Result<bool> UserEmailExists(const Q& q, std::string_view email, int64_t exceptID);

// The SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string hashToken(std::string_view text);
// Reads the columns of `personal_access_tokens` (`abilities` is not read).
PersonalAccessToken patFromRow(const dbx::Row& row);
// Draws a 40-character secret, stores its hash for `user` (abilities ["*"],
// timestamps stamped) and returns the token without reading it back (its
// times absent). The insert's error comes back with no token.
Result<NewToken> CreateToken(const Q& q, const User& user, std::string_view name);
// The token a plain text names, or none:
//  - "" gives none without a query;
//  - a text without "|" is a bare secret, found by its hash;
//  - otherwise "<id>|<secret>" split at the first "|": the id must be a
//    signed decimal 64-bit integer, the row with that id must exist, and its
//    hash must equal the secret's (compared in constant time).
// Only database errors are errors. Expiry and owner are not looked at.
Result<std::optional<PersonalAccessToken>> FindToken(const Q& q, std::string_view plainText);
// Sets last_used_at to now; updated_at is left alone.
Error TouchToken(const Q& q, int64_t tokenID);
Error DeleteToken(const Q& q, int64_t tokenID);
// Deletes the token only when it belongs to the user.
Error DeleteUserToken(const Q& q, int64_t userID, int64_t tokenID);
Error DeleteUserTokens(const Q& q, int64_t userID);
// Every token of the user but `keptTokenID` (0 keeps none).
Error DeleteUserTokensExcept(const Q& q, int64_t userID, int64_t keptTokenID);

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// The bcrypt hash ("$2y$") of a password, with cost max(4, BCRYPT_ROUNDS).
// Refused, never silently shortened: a password longer than 72 bytes or
// holding a NUL byte (bcrypt would hash a prefix of it), and a configured
// cost above 31.
Result<std::string> HashPassword(std::string_view password);
// Whether the password matches a bcrypt hash ("$2a$", "$2b$" or "$2y$");
// the comparison of the result is constant time. Works for a password of
// any length, as bcrypt does (only its first 72 bytes count). False for
// any other kind of hash, a malformed one, or a password holding a NUL byte.
bool CheckPassword(std::string_view password, std::string_view hash);
// Whether a bcrypt hash was made with another cost than HashPassword uses
// now (or is no bcrypt hash at all), so that a password checked against it
// should be hashed again.
bool NeedsRehash(std::string_view hash);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_USER_H_
