/*
 * Reads and writes the integration_keys and webhook_endpoints tables through the Q it is given,
 * turning rows into IntegrationKey and WebhookEndpoint values with the two row readers. Scope and
 * event lists live in text columns as JSON arrays of strings, written by EncodeJSONStrings and
 * read back by DecodeJSONStrings. Single lookups go through findOne, lists through Q::Paged with a
 * where from listWhere that hides soft-deleted rows, and deletes stamp deleted_at instead of
 * removing rows. Webhook secrets are encrypted by encryptSecretColumn before every insert or
 * update and opened again in webhookEndpointFromRow on each read. Creator users are attached
 * afterwards by loadCreators, with one users query for a whole batch of either record type.
 */
#include "models/integration.h"

#include <utility>

#include "base/json_read.h"
#include "base/value.h"
#include "clock/clock.h"
#include "httpx/json.h"
#include "models/crypt.h"
#include "models/where.h"
#include "support/is.h"

namespace vekplane::models {

namespace {

// A query error returns early through VEK_TRY, no row gives an empty optional, and otherwise
// `read` converts the first row.
template <class T, class Read>
Result<std::optional<T>> findOne(const Q& q, std::string_view sql, const dbx::Args& args,
                                 Read read) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, args));
  if (!row) return std::optional<T>();
  return std::optional<T>(read(*row));
}

where listWhere(const IntegrationKeyFilters& filters,
                const std::vector<std::string>& searchColumns) {
  where w;
  // Every list hides soft-deleted rows whatever the filters say.
  w.add("deleted_at IS NULL");
  w.addSearch(searchColumns, filters.Search);
  // The optional is tested, not its value, so Active=false still adds a condition and selects only
  // inactive rows, while an absent Active adds none.
  if (filters.Active) w.add("is_active = ?", {*filters.Active});
  return w;
}

// The creators of `recs` (each with CreatedBy, CreatedByUser and
// CreatedByLoaded), with one users query.
template <class Recs>
Error loadCreators(const Q& q, Recs& recs) {
  // Every record is marked loaded and cleared of any earlier user before the query runs, so a
  // failed query still leaves them marked. Ids are not de-duplicated, and two records by one
  // creator put that id into the IN list twice.
  std::vector<int64_t> ids;
  for (auto& r : recs) {
    r.CreatedByLoaded = true;
    r.CreatedByUser.reset();
    if (r.CreatedBy) ids.push_back(*r.CreatedBy);
  }
  VEK_TRY(auto users, loadUsers(q, ids));
  for (auto& r : recs) {
    if (!r.CreatedBy) continue;
    // A creator id with no users row leaves CreatedByUser empty rather than failing.
    auto it = users.find(*r.CreatedBy);
    if (it != users.end()) r.CreatedByUser = it->second;
  }
  return Error();
}

// A "secret" column is stored encrypted.
void encryptSecretColumn(Attrs& attrs) {
  // Attrs without a secret are left alone, so an update that does not name the column keeps the
  // stored secret as it is.
  if (!attrs.Has("secret")) return;
  attrs.Set("secret", EncryptSecret(dbx::AsString(attrs.Get("secret"))));
}

Error softDelete(const Q& q, std::string_view table, int64_t id) {
  // One clock reading feeds both columns, so deleted_at and updated_at come out equal.
  const Time now = clock::Now();
  return q
      .Exec("UPDATE " + std::string(table) + " SET deleted_at = ?, updated_at = ? WHERE id = ?",
            {now, now, id})
      .error();
}

}  // namespace

std::string EncodeJSONStrings(const std::vector<std::string>& list) {
  // With PlainEscaping the test shows "/" and UTF-8 bytes written as they are and only the quote
  // escaped; {"channels","epg"} gives ["channels","epg"].
  return httpx::Encode(Value(list), httpx::PlainEscaping);
}

std::vector<std::string> DecodeJSONStrings(std::string_view text) {
  // Decoding is all or nothing: malformed JSON, a non-array, or a single non-string item gives an
  // empty list, so ["*", 1] yields nothing rather than {"*"}.
  if (text.empty()) return {};
  Result<Value> v = base::ReadJSON(text);
  if (!v.ok()) return {};
  const List* items = v->if_list();
  if (items == nullptr) return {};
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    const std::string* s = item.if_string();
    if (s == nullptr) return {};
    out.push_back(*s);
  }
  return out;
}

const std::vector<KeyLabel>& IntegrationScopes() {
  // Built once on first call and returned by reference; the string_view fields point at literals,
  // so they stay valid for the whole program.
  static const std::vector<KeyLabel> kScopes = {
      {"*", "Everything"},
      {"channels", "Channels (create, edit, delete, sync, DVR)"},
      {"lines", "Lines / access tokens (viewer subscriptions)"},
      {"bouquets", "Bouquets (channel packages)"},
      {"profiles", "Transcode profiles"},
      {"epg", "EPG sources"},
      {"stats", "Dashboard, server status, statistics, events (read-only)"},
  };
  return kScopes;
}

const std::vector<KeyLabel>& WebhookEventTypes() {
  // Entries ending in ".*" are patterns that ListensTo resolves through support::Is, not exact
  // types.
  static const std::vector<KeyLabel> kTypes = {
      {"*", "Everything"},
      {"channel.*", "All channel events"},
      {"channel.online", "Channel went live"},
      {"channel.offline", "Channel went offline"},
      {"channel.failover", "Channel switched source"},
      {"channel.created", "Channel created"},
      {"channel.updated", "Channel updated"},
      {"channel.deleted", "Channel deleted"},
      {"line.*", "All line events"},
      {"line.created", "Line created"},
      {"line.updated", "Line updated"},
      {"line.regenerated", "Line token regenerated"},
      {"line.deleted", "Line deleted"},
      {"update.*", "Server updates announced / applied"},
      {"support.login", "Support session opened"},
      {"epg.failed", "EPG import failed"},
      {"webhook.test", "Test delivery"},
  };
  return kTypes;
}

// ---- integration keys ----

bool IntegrationKey::Allows(std::string_view scope) const {
  // Exact, case-sensitive comparison with "*" as the only wildcard; a scope such as "*x" grants
  // nothing, and an empty list denies everything.
  for (const std::string& s : Scopes) {
    if (s == "*" || s == scope) return true;
  }
  return false;
}

IntegrationKey integrationKeyFromRow(const dbx::Row& r) {
  IntegrationKey k;
  k.ID = r.Int64("id");
  k.Name = r.String("name");
  k.TokenHash = r.String("token_hash");
  k.TokenPrefix = r.String("token_prefix");
  // A malformed scopes column decodes to no scopes, so such a key is allowed nothing.
  k.Scopes = DecodeJSONStrings(r.String("scopes"));
  k.IsActive = r.Bool("is_active");
  k.LastUsedAt = r.Time("last_used_at");
  k.LastUsedIP = r.NullString("last_used_ip");
  k.CreatedBy = r.NullInt64("created_by");
  k.DeletedAt = r.Time("deleted_at");
  k.CreatedAt = r.Time("created_at");
  k.UpdatedAt = r.Time("updated_at");
  return k;
}

Result<Page<IntegrationKey>> ListIntegrationKeys(const Q& q, const IntegrationKeyFilters& filters,
                                                 int64_t page, int64_t perPage) {
  // Search runs over the name and token prefix; ordering by id DESC makes the newest key come
  // first.
  return q.Paged<IntegrationKey>("integration_keys", listWhere(filters, {"name", "token_prefix"}),
                                 "", "id DESC", page, perPage, integrationKeyFromRow);
}

Result<std::optional<IntegrationKey>> FindIntegrationKey(const Q& q, int64_t id) {
  return findOne<IntegrationKey>(
      q, "SELECT * FROM integration_keys WHERE id = ? AND deleted_at IS NULL", {id},
      integrationKeyFromRow);
}

Result<std::optional<IntegrationKey>> FindActiveIntegrationKeyByHash(const Q& q,
                                                                     std::string_view hash) {
  // An inactive key, a revoked key and an unknown hash all come back as the same empty optional.
  return findOne<IntegrationKey>(q,
                                 "SELECT * FROM integration_keys WHERE is_active = ? AND "
                                 "token_hash = ? AND deleted_at IS NULL",
                                 {true, hash}, integrationKeyFromRow);
}

Result<std::optional<IntegrationKey>> CreateIntegrationKey(const Q& q, Attrs& attrs) {
  // The new row is read back by id so the result carries the columns the database filled in.
  VEK_TRY(int64_t id, q.Insert("integration_keys", attrs));
  return FindIntegrationKey(q, id);
}

Error UpdateIntegrationKey(const Q& q, int64_t id, Attrs& attrs) {
  return q.Update("integration_keys", id, attrs);
}

Error SoftDeleteIntegrationKey(const Q& q, int64_t id) {
  return softDelete(q, "integration_keys", id);
}

Error TouchIntegrationKey(const Q& q, int64_t id, const std::optional<std::string>& address) {
  // updated_at is not written, so recording a use does not look like an edit; an absent address
  // binds NULL.
  return q
      .Exec("UPDATE integration_keys SET last_used_at = ?, last_used_ip = ? WHERE id = ?",
            {clock::Now(), address, id})
      .error();
}

Error LoadIntegrationKeyCreators(const Q& q, std::span<IntegrationKey> keys) {
  // The span views the caller's records, which are filled in place.
  return loadCreators(q, keys);
}

Result<std::unordered_map<int64_t, User>> loadUsers(const Q& q, const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, User> out;
  // With no ids there is nothing to ask for, so no statement runs.
  if (ids.empty()) return out;
  // One bound argument per id, matched by one placeholder each in the IN list.
  dbx::Args args(ids.begin(), ids.end());
  VEK_TRY(std::vector<dbx::Row> rows,
          q.Rows("SELECT * FROM users WHERE id IN (" + placeholders(ids.size()) + ")", args));
  for (const dbx::Row& r : rows) {
    User u = userFromRow(r);
    out.emplace(u.ID, std::move(u));
  }
  return out;
}

// ---- webhook endpoints ----

bool WebhookEndpoint::ListensTo(std::string_view eventType) const {
  // "*" matches any type including the empty one; support::Is handles patterns, and the tests show
  // "channel.*" matching "channel.online" but not "channelonline".
  for (const std::string& p : Events) {
    if (p == "*" || p == eventType || support::Is(p, eventType)) return true;
  }
  return false;
}

WebhookEndpoint webhookEndpointFromRow(const dbx::Row& r) {
  WebhookEndpoint e;
  e.ID = r.Int64("id");
  e.Name = r.String("name");
  e.URL = r.String("url");
  // When the stored text does not open, Secret keeps that stored text and the flag tells callers
  // not to sign with it.
  OpenedSecret secret = OpenSecret(r.String("secret"));
  e.Secret = std::move(secret.text);
  e.SecretUndecryptable = secret.undecryptable;
  e.Events = DecodeJSONStrings(r.String("events"));
  e.IsActive = r.Bool("is_active");
  e.LastStatus = r.NullInt64("last_status");
  e.LastCalledAt = r.Time("last_called_at");
  e.LastError = r.NullString("last_error");
  e.FailuresCount = r.Int64("failures_count");
  e.CreatedBy = r.NullInt64("created_by");
  e.DeletedAt = r.Time("deleted_at");
  e.CreatedAt = r.Time("created_at");
  e.UpdatedAt = r.Time("updated_at");
  return e;
}

Result<Page<WebhookEndpoint>> ListWebhookEndpoints(const Q& q, const IntegrationKeyFilters& filters,
                                                   int64_t page, int64_t perPage) {
  return q.Paged<WebhookEndpoint>("webhook_endpoints", listWhere(filters, {"name", "url"}), "",
                                  "id DESC", page, perPage, webhookEndpointFromRow);
}

Result<std::optional<WebhookEndpoint>> FindWebhookEndpoint(const Q& q, int64_t id) {
  return findOne<WebhookEndpoint>(
      q, "SELECT * FROM webhook_endpoints WHERE id = ? AND deleted_at IS NULL", {id},
      webhookEndpointFromRow);
}

Result<std::vector<WebhookEndpoint>> ActiveWebhookEndpoints(const Q& q, std::optional<int64_t> id) {
  // With an id at most one row comes back, and it is empty when that endpoint is inactive or
  // deleted. Both variants order by id ascending, unlike the newest-first lists.
  Result<std::vector<dbx::Row>> rows =
      id ? q.Rows(
               "SELECT * FROM webhook_endpoints WHERE is_active = ? AND id = ? AND "
               "deleted_at IS NULL ORDER BY id",
               {true, *id})
         : q.Rows(
               "SELECT * FROM webhook_endpoints WHERE is_active = ? AND deleted_at IS NULL ORDER "
               "BY id",
               {true});
  if (!rows.ok()) return rows.error();
  std::vector<WebhookEndpoint> out;
  out.reserve(rows->size());
  for (const dbx::Row& r : *rows) out.push_back(webhookEndpointFromRow(r));
  return out;
}

Result<std::optional<WebhookEndpoint>> CreateWebhookEndpoint(const Q& q, Attrs& attrs) {
  // attrs is changed in place, so afterwards the caller's "secret" holds the encrypted form, while
  // the returned record carries the opened secret read back from the row.
  encryptSecretColumn(attrs);
  VEK_TRY(int64_t id, q.Insert("webhook_endpoints", attrs));
  return FindWebhookEndpoint(q, id);
}

Error UpdateWebhookEndpoint(const Q& q, int64_t id, Attrs& attrs) {
  encryptSecretColumn(attrs);
  return q.Update("webhook_endpoints", id, attrs);
}

Error SoftDeleteWebhookEndpoint(const Q& q, int64_t id) {
  return softDelete(q, "webhook_endpoints", id);
}

Error LoadWebhookCreators(const Q& q, std::span<WebhookEndpoint> endpoints) {
  return loadCreators(q, endpoints);
}

Result<bool> WebhookSoftDeleted(const Q& q, int64_t id) {
  // Only deleted rows count, so an id with no row at all also gives false.
  VEK_TRY(int64_t n,
          q.Count("SELECT COUNT(*) FROM webhook_endpoints WHERE id = ? AND deleted_at IS NOT NULL",
                  {id}));
  return n > 0;
}

Error RecordWebhookFailure(const Q& q, int64_t id, std::optional<int64_t> status, Time now,
                           std::string_view lastError) {
  // The count is raised inside the statement, so two concurrent failures each add one. A missing
  // status writes NULL, replacing any earlier status.
  return q
      .Exec(
          "UPDATE webhook_endpoints SET last_status = ?, last_called_at = ?, last_error = ?, "
          "updated_at = ?, failures_count = failures_count + 1 WHERE id = ?",
          {status, now, lastError, now, id})
      .error();
}

}  // namespace vekplane::models
