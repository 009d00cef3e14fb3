#ifndef VEKPLANE_MODULES_INTEGRATION_KEYS_H_
#define VEKPLANE_MODULES_INTEGRATION_KEYS_H_

// The use cases of integration keys, the bearer credentials of the
// integration API: create (the whole token exists only in the answer), update,
// revoke, record a use (at most once a minute), find by id or by token, and
// the list; with their input records and the builders that make them from
// the admin API's validated input.
//
// Each use case holds only a pointer to its Module and keeps no state; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "httpx/validated.h"
#include "models/integration.h"
#include "models/page.h"
#include "models/user.h"

namespace vekplane::modules::integration {

class Module;

// The token is "vek_" followed by this many random characters.
inline constexpr size_t kKeyRandomLength = 40;
inline constexpr std::string_view kKeyPrefix = "vek_";
inline constexpr size_t kKeyDisplayPrefixLength = 12;
// A use is recorded again only after this many seconds.
inline constexpr int64_t kTouchIntervalSeconds = 60;
// The longest client address stored (an IPv6 text form).
inline constexpr int64_t kMaxAddressLength = 45;

struct CreateIntegrationKeyData {
  std::string Name;
  std::vector<std::string> Scopes;
  std::optional<int64_t> CreatedBy;
};

// Absent fields stay unchanged.
struct UpdateIntegrationKeyData {
  std::optional<std::string> Name;
  std::optional<std::vector<std::string>> Scopes;
  std::optional<bool> IsActive;
};

// The list input of keys and of webhook endpoints.
struct IntegrationKeyListData {
  std::string Search;
  std::optional<bool> IsActive;
  int64_t PerPage = 15;
  int64_t Page = 1;
};

// The SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256hex(std::string_view text);

// "name" trimmed, "scopes" without repeats (first occurrences in order),
// the acting user as creator.
CreateIntegrationKeyData CreateIntegrationKeyDataFromAdmin(const httpx::Validated& v,
                                                           const models::User& user);
// Only the keys present: "name" (trimmed), "scopes" (without repeats),
// "is_active".
UpdateIntegrationKeyData UpdateIntegrationKeyDataFromAdmin(const httpx::Validated& v);
// "search" trimmed, "per_page" (15 when absent, at least 1), "is_active"
// when present and not null, and the caller's page.
IntegrationKeyListData IntegrationKeyListDataFromAdmin(const httpx::Validated& v, int64_t page);

class CreateIntegrationKeyAction {
 public:
  explicit CreateIntegrationKeyAction(Module* m) : m_(m) {}
  // The new key read back, with PlainToken set; none when the row is gone
  // by the time it is read.
  Result<std::optional<models::IntegrationKey>> Execute(const CreateIntegrationKeyData& data) const;

 private:
  Module* m_;
};

class UpdateIntegrationKeyAction {
 public:
  explicit UpdateIntegrationKeyAction(Module* m) : m_(m) {}
  // Writes the given fields (nothing when none is given), then reads the key
  // again: none when it was revoked meanwhile.
  Result<std::optional<models::IntegrationKey>> Execute(const models::IntegrationKey& key,
                                                        const UpdateIntegrationKeyData& data) const;

 private:
  Module* m_;
};

class DeleteIntegrationKeyAction {
 public:
  explicit DeleteIntegrationKeyAction(Module* m) : m_(m) {}
  // Revokes the key (soft delete).
  Error Execute(const models::IntegrationKey& key) const;

 private:
  Module* m_;
};

class TouchIntegrationKeyAction {
 public:
  explicit TouchIntegrationKeyAction(Module* m) : m_(m) {}
  // Records a use with the client address (cut to 45 characters; empty is
  // stored as NULL), unless the key as read for this request was last used
  // less than 60 s ago.
  Error Execute(const models::IntegrationKey& key, std::string_view address) const;

 private:
  Module* m_;
};

class FindIntegrationKeyByIdQuery {
 public:
  explicit FindIntegrationKeyByIdQuery(Module* m) : m_(m) {}
  // The HTTPError 404 "Integration key not found" when missing or revoked.
  Result<models::IntegrationKey> Execute(int64_t id) const;

 private:
  Module* m_;
};

class FindIntegrationKeyByTokenQuery {
 public:
  explicit FindIntegrationKeyByTokenQuery(Module* m) : m_(m) {}
  // The active, non-revoked key whose token this is; an empty token gives
  // none without a query.
  Result<std::optional<models::IntegrationKey>> Execute(std::string_view token) const;

 private:
  Module* m_;
};

class ListIntegrationKeysQuery {
 public:
  explicit ListIntegrationKeysQuery(Module* m) : m_(m) {}
  // Fills `out` when the list succeeds; with `withCreators` the creators are
  // then loaded, and their error is returned beside the filled page.
  Error Execute(const IntegrationKeyListData& data, bool withCreators,
                models::Page<models::IntegrationKey>* out) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::integration

#endif  // VEKPLANE_MODULES_INTEGRATION_KEYS_H_
