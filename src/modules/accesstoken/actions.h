#ifndef VEKPLANE_MODULES_ACCESSTOKEN_ACTIONS_H_
#define VEKPLANE_MODULES_ACCESSTOKEN_ACTIONS_H_

// The use cases of lines (access tokens) besides the cached lookup
// (find_usable.h). Every write of a row and its bouquet links is one
// transaction; after it has committed the write forgets the cache entry of
// the text it changed (update and delete: the line's text; regenerate: the
// old text; create: none) and records its event, level INFO, no channel,
// with a "line" object:
//
//   "line.created"      "Line <name> created"          {"id", "name", "expires_at"}
//   "line.updated"      "Line <old name> updated"      {"id", "name" (old), "changes"}
//   "line.deleted"      "Line <name> deleted"          {"id", "name"}
//   "line.regenerated"  "Line <name> got a new token"  {"id", "name"}
//
// "expires_at" is written with a numeric zero offset ("+00:00"), null
// without expiry; "changes" lists the columns written, in their fixed
// order, ending with "updated_at" (empty when only the bouquets changed).
// Events never carry the token text. An event's outcome is ignored.
//
// Each holds only a pointer to its Module; any thread.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "models/access_token.h"
#include "models/page.h"
#include "modules/accesstoken/data.h"

namespace vekplane::modules::accesstoken {

class Module;

class CreateAccessTokenAction {
 public:
  explicit CreateAccessTokenAction(Module* m) : m_(m) {}
  // The stored line (bouquets not loaded). A link that cannot be written (a
  // bouquet gone) rolls the row back too.
  Result<std::optional<models::AccessToken>> Execute(const CreateAccessTokenData& data) const;

 private:
  Module* m_;
};

class UpdateAccessTokenAction {
 public:
  explicit UpdateAccessTokenAction(Module* m) : m_(m) {}
  // The line read again (none when it is gone meanwhile). On an error
  // nothing is changed, nothing forgotten and no event recorded.
  Result<std::optional<models::AccessToken>> Execute(const models::AccessToken& token,
                                                     const UpdateAccessTokenData& data) const;

 private:
  Module* m_;
};

class DeleteAccessTokenAction {
 public:
  explicit DeleteAccessTokenAction(Module* m) : m_(m) {}
  // For good; the links go with the row.
  Error Execute(const models::AccessToken& token) const;

 private:
  Module* m_;
};

class RegenerateAccessTokenAction {
 public:
  explicit RegenerateAccessTokenAction(Module* m) : m_(m) {}
  // A new text of 32 random letters and digits; the old one is refused from
  // the next lookup on. The line read again.
  Result<std::optional<models::AccessToken>> Execute(const models::AccessToken& token) const;

 private:
  Module* m_;
};

class FindAccessTokenByIdQuery {
 public:
  explicit FindAccessTokenByIdQuery(Module* m) : m_(m) {}
  // HTTPError 404 "Access token not found" when missing or deleted.
  Result<models::AccessToken> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListAccessTokensQuery {
 public:
  explicit ListAccessTokensQuery(Module* m) : m_(m) {}
  // One page, newest first; with `withBouquets` every line's bouquets and
  // their channels are loaded (two more queries), and a failing load is the
  // error.
  Result<models::Page<models::AccessToken>> Execute(const AccessTokenListData& data,
                                                    bool withBouquets) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::accesstoken

#endif  // VEKPLANE_MODULES_ACCESSTOKEN_ACTIONS_H_
