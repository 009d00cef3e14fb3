#include "modules/user/sign_in.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "httpx/errors.h"
#include "models/attrs.h"
#include "modules/user/module.h"

namespace vekplane::modules::user {

namespace {

Error invalidCredentials() { return httpx::Abort(401, "Invalid credentials"); }

}  // namespace

Result<std::string> standInHash() {
  static std::mutex mu;
  static std::map<int64_t, std::string> hashes;  // by cost; guarded by mu
  const int64_t cost = config::Get()->BcryptRounds;
  std::lock_guard<std::mutex> lock(mu);
  auto it = hashes.find(cost);
  if (it != hashes.end()) return it->second;
  // A secret nobody holds: the hash only has to cost what a real one costs.
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("random bytes unavailable");
  std::string secret;
  for (unsigned char b : raw) secret += static_cast<char>('a' + b % 26);
  VEK_TRY(std::string hash, models::HashPassword(secret));
  hashes.emplace(cost, hash);
  return hash;
}

Result<std::optional<models::User>> UserWithCredentials(const models::Q& q, std::string_view email,
                                                        std::string_view password) {
  VEK_TRY(std::optional<models::User> u, models::FindUserByEmail(q, email));
  if (!u) {
    VEK_TRY(std::string hash, standInHash());
    (void)models::CheckPassword(password, hash);
    return std::optional<models::User>();
  }
  if (!models::CheckPassword(password, u->Password)) return std::optional<models::User>();
  // A hash of another cost than the configured one makes this account's
  // sign-in take another time than the others'; the password is at hand
  // now, so the account moves to the configured cost. A password that can
  // no longer be hashed (longer than bcrypt reads) keeps its hash, and a
  // failed write only delays the move to the next sign-in.
  if (models::NeedsRehash(u->Password)) {
    if (Result<std::string> hash = models::HashPassword(password); hash.ok()) {
      models::Attrs a;
      a.Set("password", *hash);
      if (!models::UpdateUser(q, u->ID, a)) u->Password = *hash;
    }
  }
  return u;
}

Result<SignedIn> IssueApiTokenAction::Execute(std::string_view email, std::string_view password,
                                              std::string_view name) const {
  const models::Q& q = m_->App->Q;
  VEK_TRY(std::optional<models::User> u, UserWithCredentials(q, email, password));
  if (!u) return invalidCredentials();
  VEK_TRY(models::NewToken token, models::CreateToken(q, *u, name));
  return SignedIn{std::move(*u), std::move(token)};
}

Error RevokeApiTokenAction::Execute(int64_t tokenID) const {
  return models::DeleteToken(m_->App->Q, tokenID);
}

}  // namespace vekplane::modules::user
