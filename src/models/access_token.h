#ifndef VEKPLANE_MODELS_ACCESS_TOKEN_H_
#define VEKPLANE_MODELS_ACCESS_TOKEN_H_

// AccessToken is one row of `access_tokens`: a viewer line, the token text
// viewers present, whether and until when it is usable, and (through
// `access_token_bouquet`) the bouquets that limit the channels it reaches.
// Below it: the attribute map the token lookup caches, the usability and
// channel-scope rules, its row readers and the queries of the table and of
// its link table.
//
// The channel scope is read from the loaded bouquets only, and a token
// whose bouquets were never loaded fails closed: AllowsChannel and
// AllowedChannelIDs return ErrBouquetsNotLoaded() instead of reading it as
// unrestricted, so a caller that forgot LoadBouquets cannot widen a viewer's
// access.
//
//   VEK_TRY(std::optional<models::AccessToken> t, models::FindAccessTokenByToken(q, text));
//   if (!t || !t->IsUsable()) return deny();
//   VEK_RETURN_IF_ERROR(models::LoadBouquets(q, std::span(&*t, 1)));
//   VEK_TRY(bool allowed, t->AllowsChannel(channel));
//
// Records and attribute maps are plain values owned by their reader;
// LoadBouquets writes into the tokens it is given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "dbx/row.h"
#include "models/attrs.h"
#include "models/bouquet.h"
#include "models/channel.h"
#include "models/models.h"
#include "models/page.h"

namespace vekplane::models {

// "access token bouquets not loaded": the channel scope was asked of a token
// whose bouquets were never loaded. Test with err.Is(ErrBouquetsNotLoaded()).
const Error& ErrBouquetsNotLoaded();

struct AccessToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;  // the text viewers present; unique
  bool IsActive = false;
  std::optional<Time> ExpiresAt;         // absent: never expires
  std::optional<int64_t> MaxSessions;    // absent: unlimited
  std::optional<std::string> Notes;
  std::optional<Time> LastUsedAt;        // shown, never written here
  std::optional<Time> DeletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Filled only by LoadBouquets (ascending id, each with its channels);
  // BouquetsLoaded tells an unloaded list from an empty one.
  std::vector<Bouquet> Bouquets;
  bool BouquetsLoaded = false;

  // The 11 columns "id", "name", "token", "is_active", "expires_at",
  // "max_sessions", "notes", "last_used_at", "deleted_at", "created_at",
  // "updated_at"; times in the storage form, absent values null; no
  // bouquets. accessTokenFromRow of this map (also after a JSON round trip,
  // which turns the integers into doubles) gives the token back.
  Map Attributes() const;
  // Active, and not expired: an expiry equal to the current clock instant
  // is still usable.
  bool IsUsable() const;
  // None when the loaded token has no bouquets (no restriction); otherwise
  // the channel ids of all its bouquets, each once, in order of first
  // appearance. Bouquets without channels give an empty list, which allows
  // nothing. ErrBouquetsNotLoaded() when the bouquets were never loaded.
  Result<std::optional<std::vector<int64_t>>> AllowedChannelIDs() const;
  // Whether the channel is in AllowedChannelIDs (every channel when none);
  // ErrBouquetsNotLoaded() when the bouquets were never loaded.
  Result<bool> AllowsChannel(const Channel& channel) const;
};

// The filters of the token list.
struct AccessTokenFilters {
  std::optional<bool> Active;
  std::string Search;  // over name and token; "" means none
};

// Reads the columns by name with the tolerant converters: max_sessions and
// notes present exactly when non-null, times absent when null or
// unparsable. Bouquets start unloaded.
AccessToken accessTokenFromRow(const dbx::Row& row);
// The same over an attribute map, as Attributes writes it or as it comes
// back from the JSON cache (numbers as doubles).
AccessToken accessTokenFromRow(const Map& attributes);

// Non-deleted tokens, newest first. Bouquets are not loaded.
Result<Page<AccessToken>> ListAccessTokens(const Q& q, const AccessTokenFilters& filters,
                                           int64_t page, int64_t perPage);
// None when missing or deleted.
Result<std::optional<AccessToken>> FindAccessToken(const Q& q, int64_t id);
// Exact comparison; none when missing or deleted.
Result<std::optional<AccessToken>> FindAccessTokenByToken(const Q& q, std::string_view token);
// Inserts with timestamps (attrs is extended in place), then FindAccessToken.
Result<std::optional<AccessToken>> CreateAccessToken(const Q& q, Attrs& attrs);
Error UpdateAccessToken(const Q& q, int64_t id, Attrs& attrs);
// Hard delete; its bouquet links go with it (cascading foreign key).
Error ForceDeleteAccessToken(const Q& q, int64_t id);
// Makes the token's bouquet links exactly `bouquetIDs`; run it in the
// transaction that writes the token.
Error SyncAccessTokenBouquets(const Q& q, int64_t tokenID, const std::vector<int64_t>& bouquetIDs);
// Fills Bouquets of every token with one query (non-deleted bouquets by id),
// then the channels of all those bouquets with one more. No tokens: nothing
// runs. When the bouquet query fails the tokens are left unloaded, so they
// keep failing closed.
Error LoadBouquets(const Q& q, std::span<AccessToken> tokens);
// Active, non-deleted tokens (expiry not looked at).
Result<int64_t> CountActiveAccessTokens(const Q& q);
// A non-deleted token has exactly this text.
Result<bool> AccessTokenExists(const Q& q, std::string_view token);
// The raw link rows, by bouquet id (links to deleted bouquets included).
Result<std::vector<int64_t>> BouquetIDsOfToken(const Q& q, int64_t tokenID);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_ACCESS_TOKEN_H_
