#ifndef VEKPLANE_MODULES_USER_SIGN_IN_H_
#define VEKPLANE_MODULES_USER_SIGN_IN_H_

// The admin API's personal access tokens: an e-mail address and password
// exchanged for a new bearer token, and the end of one token.
//
//   VEK_TRY(user::SignedIn s, m->IssueApiToken.Execute(email, password, "tablet"));
//   // s.Token.PlainTextToken is shown to the client once.
//
// Each use case holds only a pointer to its Module; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "models/user.h"

namespace vekplane::modules::user {

class Module;

struct SignedIn {
  models::User User;
  models::NewToken Token;
};

class IssueApiTokenAction {
 public:
  explicit IssueApiTokenAction(Module* m) : m_(m) {}
  // The administrator with exactly that address (no case folding) whose
  // bcrypt hash matches the password gets a new token named `name`; earlier
  // tokens stay valid. Otherwise 401 "Invalid credentials", alike for an
  // unknown address and a wrong password: an unknown address is compared
  // against a stand-in hash of the configured cost, so the answer takes as
  // long either way.
  Result<SignedIn> Execute(std::string_view email, std::string_view password,
                           std::string_view name) const;

 private:
  Module* m_;
};

class RevokeApiTokenAction {
 public:
  explicit RevokeApiTokenAction(Module* m) : m_(m) {}
  // Deletes that one token; the owner's other tokens stay.
  Error Execute(int64_t tokenID) const;

 private:
  Module* m_;
};

// The administrator with exactly that address (no case folding) whose
// bcrypt hash matches the password; none otherwise. An unknown address is
// compared against standInHash, so either refusal costs one comparison.
// Only a database error fails it.
Result<std::optional<models::User>> UserWithCredentials(const models::Q& q, std::string_view email,
                                                        std::string_view password);

// A bcrypt hash of the configured cost that no password is known for,
// made once per cost and kept for the process.
Result<std::string> standInHash();

}  // namespace vekplane::modules::user

#endif  // VEKPLANE_MODULES_USER_SIGN_IN_H_
