#ifndef VEKPLANE_MODELS_INTEGRATION_H_
#define VEKPLANE_MODELS_INTEGRATION_H_

// The records of the integration API: IntegrationKey, one row of
// `integration_keys` (a bearer key of which only the SHA-256 and the first
// 12 characters are kept), and WebhookEndpoint, one row of
// `webhook_endpoints` (an outside URL that receives signed event deliveries,
// with its signing secret encrypted at rest, crypt.h). Below them: the JSON
// string-list columns both share, the scope and event-type tables, the row
// readers and every query of the two tables.
//
//   VEK_TRY(std::optional<models::IntegrationKey> key,
//           models::FindActiveIntegrationKeyByHash(q, sha256hex(bearer)));
//   if (!key || !key->Allows("channels")) return deny();
//
// Records are plain values owned by their reader; the creators loaders write
// into the records they are given. The queries keep no state and take no
// lock; they run through the Q they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "models/attrs.h"
#include "models/models.h"
#include "models/page.h"
#include "models/user.h"

namespace vekplane::models {

// ---- JSON string-list columns (scopes, events) ----

// The list as a compact JSON array of strings, in order ("[]" when empty).
std::string EncodeJSONStrings(const std::vector<std::string>& list);
// The parsed list; an empty text, JSON null, or anything but an array made
// only of strings gives an empty list.
std::vector<std::string> DecodeJSONStrings(std::string_view text);

// One (key, label) pair of the scope and event-type tables.
struct KeyLabel {
  std::string_view Key;
  std::string_view Label;
};

// The scopes an integration key may hold, in display order; "*" is all.
const std::vector<KeyLabel>& IntegrationScopes();
// The event patterns a webhook endpoint may listen to, in display order.
const std::vector<KeyLabel>& WebhookEventTypes();

// The filters of both lists.
struct IntegrationKeyFilters {
  std::string Search;  // "" means none; "%" and "_" act as wildcards
  std::optional<bool> Active;
};

// ---- integration keys ----

struct IntegrationKey {
  int64_t ID = 0;
  std::string Name;
  std::string TokenHash;    // 64 lower-case hex digits: SHA-256 of the whole token
  std::string TokenPrefix;  // the token's first 12 characters, for display
  std::vector<std::string> Scopes;
  bool IsActive = false;
  std::optional<Time> LastUsedAt;
  std::optional<std::string> LastUsedIP;
  std::optional<int64_t> CreatedBy;
  std::optional<Time> DeletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // The whole token: set only on the record the create action returns.
  std::optional<std::string> PlainToken;
  // Filled only by LoadIntegrationKeyCreators.
  std::optional<User> CreatedByUser;
  bool CreatedByLoaded = false;

  // One of the scopes is exactly "*" or exactly `scope` (case-sensitive).
  bool Allows(std::string_view scope) const;
};

// Missing or NULL columns read as NULL: LastUsedIP and CreatedBy absent.
IntegrationKey integrationKeyFromRow(const dbx::Row& row);

// Non-deleted keys, newest first; search over name and token prefix.
Result<Page<IntegrationKey>> ListIntegrationKeys(const Q& q, const IntegrationKeyFilters& filters,
                                                 int64_t page, int64_t perPage);
// None when missing or revoked.
Result<std::optional<IntegrationKey>> FindIntegrationKey(const Q& q, int64_t id);
// The active, non-revoked key with this token hash; none otherwise.
Result<std::optional<IntegrationKey>> FindActiveIntegrationKeyByHash(const Q& q,
                                                                     std::string_view hash);
// Inserts with timestamps (attrs is extended in place), then FindIntegrationKey.
Result<std::optional<IntegrationKey>> CreateIntegrationKey(const Q& q, Attrs& attrs);
// No columns: nothing runs. Otherwise stamps updated_at.
Error UpdateIntegrationKey(const Q& q, int64_t id, Attrs& attrs);
// Sets deleted_at and updated_at to one reading of the clock.
Error SoftDeleteIntegrationKey(const Q& q, int64_t id);
// Sets last_used_at to now and last_used_ip to `address` (NULL when absent);
// updated_at is left alone.
Error TouchIntegrationKey(const Q& q, int64_t id, const std::optional<std::string>& address);
// Marks every key loaded and fills CreatedByUser with one users query (none
// when the user is gone). The query's error comes back after the marks.
Error LoadIntegrationKeyCreators(const Q& q, std::span<IntegrationKey> keys);

// The users with these ids, by id; no ids: an empty map and no query.
Result<std::unordered_map<int64_t, User>> loadUsers(const Q& q, const std::vector<int64_t>& ids);

// ---- webhook endpoints ----

struct WebhookEndpoint {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  // The signing secret as read: decrypted, or the stored text when it was
  // stored in the clear or does not decrypt (then SecretUndecryptable).
  std::string Secret;
  std::vector<std::string> Events;  // event patterns
  bool IsActive = false;
  std::optional<int64_t> LastStatus;  // absent after a failure without an answer
  std::optional<Time> LastCalledAt;
  std::optional<std::string> LastError;  // absent after a success
  int64_t FailuresCount = 0;
  std::optional<int64_t> CreatedBy;
  std::optional<Time> DeletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // The new secret: set only on the records the create and rotate actions
  // return.
  std::optional<std::string> PlainSecret;
  // Filled only by LoadWebhookCreators.
  std::optional<User> CreatedByUser;
  bool CreatedByLoaded = false;
  // The stored secret is encrypted but does not open under the current
  // APP_KEY: Secret then holds ciphertext and must not sign anything.
  bool SecretUndecryptable = false;

  // A pattern is "*", equals the type, or matches it with support::Is.
  bool ListensTo(std::string_view eventType) const;
};

// The secret goes through OpenSecret; missing or NULL optional columns
// read as absent.
WebhookEndpoint webhookEndpointFromRow(const dbx::Row& row);

// Non-deleted endpoints, newest first; search over name and url.
Result<Page<WebhookEndpoint>> ListWebhookEndpoints(const Q& q, const IntegrationKeyFilters& filters,
                                                   int64_t page, int64_t perPage);
// None when missing or deleted.
Result<std::optional<WebhookEndpoint>> FindWebhookEndpoint(const Q& q, int64_t id);
// The active, non-deleted endpoints by id; only the one with `id` when given.
Result<std::vector<WebhookEndpoint>> ActiveWebhookEndpoints(const Q& q, std::optional<int64_t> id);
// A "secret" column is replaced in place by EncryptSecret of its text; then
// inserted with timestamps and read back with FindWebhookEndpoint.
Result<std::optional<WebhookEndpoint>> CreateWebhookEndpoint(const Q& q, Attrs& attrs);
// The same secret replacement, then an update stamping updated_at (no
// columns: nothing runs).
Error UpdateWebhookEndpoint(const Q& q, int64_t id, Attrs& attrs);
// Sets deleted_at and updated_at to one reading of the clock.
Error SoftDeleteWebhookEndpoint(const Q& q, int64_t id);
// As LoadIntegrationKeyCreators.
Error LoadWebhookCreators(const Q& q, std::span<WebhookEndpoint> endpoints);
// The row exists and is deleted.
Result<bool> WebhookSoftDeleted(const Q& q, int64_t id);
// One failed delivery, in one statement: last_status, last_error, and
// last_called_at and updated_at both `now`, with failures_count raised by
// one by the database itself, so concurrent failures each count.
// `lastError` is written as given: the caller makes it fit the column.
Error RecordWebhookFailure(const Q& q, int64_t id, std::optional<int64_t> status, Time now,
                           std::string_view lastError);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_INTEGRATION_H_
