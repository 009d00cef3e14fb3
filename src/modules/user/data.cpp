/*
 * Builds the records the user use cases take from an admin request's validated fields; one e-mail
 * helper gives create and update the same stored form, and the update builder fills an optional
 * only when its field arrived.
 */
#include "modules/user/data.h"

#include "base/text.h"
#include "models/user.h"

namespace vekplane::modules::user {

namespace {

std::string normalEmail(const httpx::Validated& v) { return base::ToLower(v.Trimmed("email")); }

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  return models::HashPassword(password);
}

CreateUserData CreateUserDataFromAdmin(const httpx::Validated& v) {
  return CreateUserData{v.String("name"), normalEmail(v), v.String("password")};
}

UpdateUserData UpdateUserDataFromArray(const httpx::Validated& v) {
  UpdateUserData d;
  if (v.Has("name")) d.Name = v.String("name");
  if (v.Has("email")) d.Email = normalEmail(v);
  if (v.IsSet("password") && !v.IsEmptyString("password")) d.Password = v.String("password");
  return d;
}

UserListData UserListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  UserListData d;
  d.Search = v.Trimmed("search");
  d.PerPage = v.IntOr("per_page", 15);
  // A per_page of 0 or below becomes 1.
  if (d.PerPage < 1) d.PerPage = 1;
  d.Page = page;
  return d;
}

}  // namespace vekplane::modules::user
