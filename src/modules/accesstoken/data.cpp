/*
 * Turns validated admin input into the inputs of the line use cases, and turns create input into
 * the column values to write.
 */
#include "modules/accesstoken/data.h"

#include "httpx/date.h"
#include "support/random.h"

namespace vekplane::modules::accesstoken {

models::Attrs CreateAccessTokenData::ToAttrs() const {
  models::Attrs a;
  // Every column is set, absent optionals included, in this fixed order.
  a.Set("name", Name)
      .Set("token", Token)
      .Set("is_active", IsActive)
      .Set("expires_at", ExpiresAt)
      .Set("max_sessions", MaxSessions)
      .Set("notes", Notes);
  return a;
}

CreateAccessTokenData CreateAccessTokenDataFromAdmin(const httpx::Validated& v) {
  CreateAccessTokenData d;
  d.Name = v.String("name");
  d.Token = v.IsSet("token") ? v.String("token") : support::Random(kTokenLength);
  d.IsActive = v.BoolOr("is_active", true);
  d.BouquetIDs = v.IntSlice("bouquet_ids");
  if (v.IsSet("expires_at")) d.ExpiresAt = httpx::ParseDate(v.Get("expires_at"));
  if (v.IsSet("max_sessions")) d.MaxSessions = v.Int("max_sessions");
  if (v.IsSet("notes") && !v.IsEmptyString("notes")) d.Notes = v.String("notes");
  return d;
}

UpdateAccessTokenData UpdateAccessTokenDataFromArray(const httpx::Validated& v) {
  UpdateAccessTokenData d;
  if (v.Has("name")) d.attrs.Set("name", v.String("name"));
  if (v.Has("is_active")) d.attrs.Set("is_active", v.Bool("is_active"));
  if (v.Has("expires_at")) d.attrs.Set("expires_at", httpx::ParseDate(v.Get("expires_at")));
  // A key that is present but null or empty, e.g. "max_sessions": "", writes an empty limit, which
  // clears the column; an absent key leaves it untouched.
  if (v.Has("max_sessions")) {
    std::optional<int64_t> limit;
    if (v.IsSet("max_sessions") && !v.IsEmptyString("max_sessions")) limit = v.Int("max_sessions");
    d.attrs.Set("max_sessions", limit);
  }
  if (v.Has("notes")) {
    std::optional<std::string> notes;
    if (v.IsSet("notes") && !v.IsEmptyString("notes")) notes = v.String("notes");
    d.attrs.Set("notes", notes);
  }
  // BouquetsSet separates an absent key from an empty list: [] sets it with no ids, so the links
  // become none.
  if (v.Has("bouquet_ids")) {
    d.BouquetIDs = v.IntSlice("bouquet_ids");
    d.BouquetsSet = true;
  }
  return d;
}

AccessTokenListData AccessTokenListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  AccessTokenListData d;
  d.Search = v.Trimmed("search");
  if (v.IsSet("is_active")) d.IsActive = v.Bool("is_active");
  d.PerPage = v.IntOr("per_page", 15);
  // A per_page of 0 or below is raised so the page size is never under 1, e.g. -5 gives 1.
  if (d.PerPage < 1) d.PerPage = 1;
  d.Page = page;
  return d;
}

}  // namespace vekplane::modules::accesstoken
