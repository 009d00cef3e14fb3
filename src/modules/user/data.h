#ifndef VEKPLANE_MODULES_USER_DATA_H_
#define VEKPLANE_MODULES_USER_DATA_H_

// The input records of the administrator use cases and the builders that
// make them from the admin API's validated input (texts already trimmed,
// empty ones already null). Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpx/validated.h"

namespace vekplane::modules::user {

struct CreateUserData {
  std::string Name;
  std::string Email;
  std::string Password;  // plain text until hashed
};

// Absent fields stay unchanged.
struct UpdateUserData {
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  std::optional<std::string> Password;  // plain text until hashed
};

struct UserListData {
  std::string Search;
  int64_t PerPage = 15;
  int64_t Page = 1;
};

// The bcrypt hash of the password (models::HashPassword: cost
// max(4, BCRYPT_ROUNDS); over 72 bytes, a NUL byte or a cost above 31 are
// refused with an error, never hashed).
Result<std::string> HashPassword(std::string_view password);

// "name" as given, "email" trimmed and lower-cased, "password" as given.
CreateUserData CreateUserDataFromAdmin(const httpx::Validated& v);
// "name" and "email" (trimmed, lower-cased) when their keys are present;
// "password" only when present, not null and not empty, so that an empty
// password field leaves the password alone.
UpdateUserData UpdateUserDataFromArray(const httpx::Validated& v);
// "search" trimmed, "per_page" (15 when absent, 1 when below 1), the
// caller's page.
UserListData UserListDataFromAdmin(const httpx::Validated& v, int64_t page);

}  // namespace vekplane::modules::user

#endif  // VEKPLANE_MODULES_USER_DATA_H_
