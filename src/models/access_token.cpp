/*
 * Implements the access token record: the attribute map kept in the token cache and its reader
 * back into a record, the usability and channel-scope rules, and the queries over `access_tokens`
 * and its link table `access_token_bouquet`. Single-token lookups share findToken, which turns the
 * first row into a record or an empty result. The scope checks read only bouquets that
 * LoadBouquets has filled, so LoadBouquets must run on a token before AllowsChannel or
 * AllowedChannelIDs can answer. Both accessTokenFromRow overloads end in the same named-column
 * reader, so a cached map decodes exactly like a database row.
 */
#include "models/access_token.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "clock/clock.h"
#include "dbx/value.h"
#include "models/eager.h"
#include "models/where.h"

namespace vekplane::models {

namespace {

// Absent times stay absent, so Attributes stores null for them; present ones take the
// dbx::FormatTime text that the row reader parses back.
std::optional<std::string> storageText(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return dbx::FormatTime(*t);
}

// The cell a cached attribute stands for. Containers never occur in the map
// Attributes writes; they read as NULL.
dbx::SQLValue cellOf(const Value& v) {
  // Doubles pass through unchanged, which is how integers arrive after a JSON cache round trip; a
  // kNumber is handed on as its text and left to the row converters.
  switch (v.kind()) {
    case Value::Kind::kBool:
      return *v.if_bool();
    case Value::Kind::kInt:
      return *v.if_int();
    case Value::Kind::kDouble:
      return *v.if_double();
    case Value::Kind::kString:
      return *v.if_string();
    case Value::Kind::kNumber:
      return v.if_number()->text;
    default:
      return nullptr;
  }
}

// No row is an empty optional rather than an error, so callers can tell a missing token from a
// failed query.
Result<std::optional<AccessToken>> findToken(const Q& q, std::string_view sql,
                                             const dbx::Args& args) {
  VEK_TRY(std::optional<dbx::Row> row, q.First(sql, args));
  if (!row) return std::optional<AccessToken>();
  return std::optional<AccessToken>(accessTokenFromRow(*row));
}

}  // namespace

// A function-local static gives one shared Error object for callers to match with Is.
const Error& ErrBouquetsNotLoaded() {
  static const Error kErr("access token bouquets not loaded");
  return kErr;
}

Map AccessToken::Attributes() const {
  Map m;
  m.emplace("id", ID);
  m.emplace("name", Name);
  m.emplace("token", Token);
  m.emplace("is_active", IsActive);
  m.emplace("expires_at", storageText(ExpiresAt));
  m.emplace("max_sessions", MaxSessions);
  m.emplace("notes", Notes);
  m.emplace("last_used_at", storageText(LastUsedAt));
  m.emplace("deleted_at", storageText(DeletedAt));
  m.emplace("created_at", storageText(CreatedAt));
  m.emplace("updated_at", storageText(UpdatedAt));
  return m;
}

bool AccessToken::IsUsable() const {
  if (!IsActive) return false;
  if (!ExpiresAt) return true;
  // Written as "not before now" so that an expiry equal to now is still usable: with the expiry
  // and the clock both at 12:00:00 this returns true, and one second later it returns false.
  return !(*ExpiresAt < clock::Now());
}

Result<std::optional<std::vector<int64_t>>> AccessToken::AllowedChannelIDs() const {
  // An unloaded token also has an empty Bouquets vector, which the next line would read as
  // unrestricted, so it must be refused first.
  if (!BouquetsLoaded) return ErrBouquetsNotLoaded();
  if (Bouquets.empty()) return std::optional<std::vector<int64_t>>();
  std::vector<int64_t> ids;
  // The set drops repeats while ids keeps first-appearance order: bouquets with channels {3, 5}
  // and {5, 8} give 3, 5, 8.
  std::unordered_set<int64_t> seen;
  for (const Bouquet& b : Bouquets) {
    for (const Channel& c : b.Channels) {
      if (seen.insert(c.ID).second) ids.push_back(c.ID);
    }
  }
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

Result<bool> AccessToken::AllowsChannel(const Channel& channel) const {
  VEK_TRY(std::optional<std::vector<int64_t>> ids, AllowedChannelIDs());
  // An empty optional means no restriction, so every channel passes; an empty list falls through
  // the loop and allows nothing.
  if (!ids) return true;
  for (int64_t id : *ids) {
    if (id == channel.ID) return true;
  }
  return false;
}

AccessToken accessTokenFromRow(const dbx::Row& r) {
  AccessToken t;
  t.ID = r.Int64("id");
  t.Name = r.String("name");
  t.Token = r.String("token");
  t.IsActive = r.Bool("is_active");
  t.ExpiresAt = r.Time("expires_at");
  t.MaxSessions = r.NullInt("max_sessions");
  t.Notes = r.NullString("notes");
  t.LastUsedAt = r.Time("last_used_at");
  t.DeletedAt = r.Time("deleted_at");
  t.CreatedAt = r.Time("created_at");
  t.UpdatedAt = r.Time("updated_at");
  return t;
}

// Builds a single-row Row whose columns are the map keys, so the Row overload reads it by name as
// if it came from the database.
AccessToken accessTokenFromRow(const Map& attributes) {
  auto columns = std::make_shared<dbx::Row::Columns>();
  std::vector<dbx::SQLValue> values;
  for (const auto& [key, value] : attributes) {
    columns->push_back(key);
    values.push_back(cellOf(value));
  }
  return accessTokenFromRow(dbx::Row(std::move(columns), std::move(values)));
}

Result<Page<AccessToken>> ListAccessTokens(const Q& q, const AccessTokenFilters& filters,
                                           int64_t page, int64_t perPage) {
  where w;
  // Soft-deleted tokens never appear in the list or its total.
  w.add("deleted_at IS NULL");
  if (filters.Active) w.add("is_active = ?", {*filters.Active});
  w.addSearch({"name", "token"}, filters.Search);
  return q.Paged<AccessToken>("access_tokens", w, "", "id DESC", page, perPage,
                              [](const dbx::Row& r) { return accessTokenFromRow(r); });
}

Result<std::optional<AccessToken>> FindAccessToken(const Q& q, int64_t id) {
  return findToken(q, "SELECT * FROM access_tokens WHERE id = ? AND deleted_at IS NULL", {id});
}

Result<std::optional<AccessToken>> FindAccessTokenByToken(const Q& q, std::string_view token) {
  return findToken(q, "SELECT * FROM access_tokens WHERE token = ? AND deleted_at IS NULL",
                   {token});
}

Result<std::optional<AccessToken>> CreateAccessToken(const Q& q, Attrs& attrs) {
  // Reading the row back picks up the new id, the schema defaults (is_active) and the timestamps
  // the insert added.
  VEK_TRY(int64_t id, q.Insert("access_tokens", attrs));
  return FindAccessToken(q, id);
}

Error UpdateAccessToken(const Q& q, int64_t id, Attrs& attrs) {
  return q.Update("access_tokens", id, attrs);
}

Error ForceDeleteAccessToken(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM access_tokens WHERE id = ?", {id}).error();
}

Error SyncAccessTokenBouquets(const Q& q, int64_t tokenID, const std::vector<int64_t>& bouquetIDs) {
  return q.SyncPivot("access_token_bouquet", "access_token_id", tokenID, "bouquet_id", bouquetIDs);
}

Error LoadBouquets(const Q& q, std::span<AccessToken> tokens) {
  // Where each attached bouquet went, in row order; resolved to pointers
  // once every list has stopped growing.
  std::vector<std::pair<AccessToken*, size_t>> attached;
  // Attached bouquets are recorded as (token, index) pairs rather than pointers because each
  // push_back may reallocate a token's Bouquets vector and leave earlier pointers dangling.
  Error err = loadPivot(
      q, tokens,
      "SELECT bouquets.*, access_token_bouquet.access_token_id AS pivot_token_id FROM bouquets "
      "INNER JOIN access_token_bouquet ON access_token_bouquet.bouquet_id = bouquets.id "
      "WHERE access_token_bouquet.access_token_id IN (",
      ") AND bouquets.deleted_at IS NULL ORDER BY bouquets.id", "pivot_token_id",
      [](const AccessToken& t) { return t.ID; },
      [](AccessToken& t) {
        // Marks the token loaded with an empty list, so a token that has no link rows reads as
        // unrestricted after a successful load.
        t.Bouquets.clear();
        t.BouquetsLoaded = true;
      },
      [&attached](AccessToken& t, const dbx::Row& r) {
        attached.emplace_back(&t, t.Bouquets.size());
        t.Bouquets.push_back(bouquetFromRow(r));
      });
  if (err) {
    // Loaded and empty would read as unrestricted: a token whose bouquets
    // could not be read must keep failing closed.
    for (AccessToken& t : tokens) {
      t.Bouquets.clear();
      t.BouquetsLoaded = false;
    }
    return err;
  }
  // Pointers are safe to take only now, after every Bouquets vector has stopped growing.
  std::vector<Bouquet*> bouquets;
  bouquets.reserve(attached.size());
  for (const auto& [token, index] : attached) bouquets.push_back(&token->Bouquets[index]);
  // A single further query fills the channels of every attached bouquet across all tokens.
  return LoadBouquetChannels(q, bouquets);
}

Result<int64_t> CountActiveAccessTokens(const Q& q) {
  // Only the active flag and soft deletion count; an expired but active token is included.
  return q.Count("SELECT COUNT(*) FROM access_tokens WHERE is_active = ? AND deleted_at IS NULL",
                 {true});
}

Result<bool> AccessTokenExists(const Q& q, std::string_view token) {
  VEK_TRY(int64_t n,
          q.Count("SELECT COUNT(*) FROM access_tokens WHERE token = ? AND deleted_at IS NULL",
                  {token}));
  // An exact, case-sensitive match counts; soft-deleted tokens do not.
  return n > 0;
}

// Reads the link table alone, without joining bouquets, so links to soft-deleted bouquets are
// returned too.
Result<std::vector<int64_t>> BouquetIDsOfToken(const Q& q, int64_t tokenID) {
  VEK_TRY(std::vector<dbx::Row> rows,
          q.Rows("SELECT bouquet_id FROM access_token_bouquet WHERE access_token_id = ? "
                      "ORDER BY bouquet_id",
                      {tokenID}));
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const dbx::Row& r : rows) ids.push_back(r.Int64("bouquet_id"));
  return ids;
}

}  // namespace vekplane::models
