#ifndef VEKPLANE_MODULES_ACCESSTOKEN_DATA_H_
#define VEKPLANE_MODULES_ACCESSTOKEN_DATA_H_

// The inputs of the line use cases, made from validated request input (the
// rule tables have bounded every value; empty texts arrive as null), and the
// columns they write.
//
// Plain values; not safe for concurrent mutation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "httpx/validated.h"
#include "models/attrs.h"

namespace vekplane::modules::accesstoken {

// The length of a drawn token text (create without "token", regenerate).
inline constexpr size_t kTokenLength = 32;

struct CreateAccessTokenData {
  std::string Name;
  std::string Token;
  bool IsActive = true;
  std::optional<Time> ExpiresAt;
  std::optional<int64_t> MaxSessions;
  std::optional<std::string> Notes;
  std::vector<int64_t> BouquetIDs;

  // name, token, is_active, expires_at, max_sessions, notes; absent values
  // as NULL. The insert adds the timestamps.
  models::Attrs ToAttrs() const;
};

struct UpdateAccessTokenData {
  models::Attrs attrs;  // the columns sent, in the order name, is_active,
                        // expires_at, max_sessions, notes
  std::vector<int64_t> BouquetIDs;
  bool BouquetsSet = false;  // the links become exactly BouquetIDs

  models::Attrs ToFillable() const { return attrs; }
};

struct AccessTokenListData {
  std::string Search;
  std::optional<bool> IsActive;
  int64_t PerPage = 15;
  int64_t Page = 1;
};

// "token" when given, else 32 random letters and digits; "is_active" true
// when not given; "expires_at" only when it reads as a date; "max_sessions"
// and "notes" when given (notes not empty); "bouquet_ids" (none when absent).
CreateAccessTokenData CreateAccessTokenDataFromAdmin(const httpx::Validated& v);
// Only the keys present. An empty or unreadable "expires_at" clears the
// expiry, an empty "max_sessions" the limit, an empty "notes" the notes.
// The token text is not changed here (see RegenerateAccessTokenAction).
UpdateAccessTokenData UpdateAccessTokenDataFromArray(const httpx::Validated& v);
// "search" trimmed, "is_active" when given and not null, "per_page" 15 when
// absent and at least 1, the caller's page.
AccessTokenListData AccessTokenListDataFromAdmin(const httpx::Validated& v, int64_t page);

}  // namespace vekplane::modules::accesstoken

#endif  // VEKPLANE_MODULES_ACCESSTOKEN_DATA_H_
