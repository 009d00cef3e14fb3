#ifndef VEKPLANE_MODELS_BOUQUET_H_
#define VEKPLANE_MODELS_BOUQUET_H_

// Bouquet is one row of `bouquets`: a named, ordered group of channels.
// Access tokens linked to bouquets reach only the channels of their
// bouquets (access_token.h). Below it: its row reader and the queries of the
// table and, on the bouquet side, of its links `bouquet_channel` and
// `access_token_bouquet`. A bouquet write (the bouquet and its links) runs
// in one transaction of the caller's.
//
// Records are plain values owned by their reader; LoadBouquetChannels writes
// into the records it is given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/models.h"
#include "models/page.h"

namespace vekplane::models {

struct Bouquet {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Description;
  int64_t SortOrder = 0;
  std::optional<Time> DeletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Filled only by LoadBouquetChannels, by sort order then name;
  // ChannelsLoaded tells an unloaded list from an empty one.
  std::vector<Channel> Channels;
  bool ChannelsLoaded = false;
  // Linked channels / access tokens without `deleted_at`; present only when
  // the query computed them (ListBouquets, FindBouquet).
  std::optional<int64_t> ChannelsCount;
  std::optional<int64_t> AccessTokensCount;
};

// Reads the columns by name with the tolerant converters. Each count is set
// only when the row has its column; extra columns are ignored.
Bouquet bouquetFromRow(const dbx::Row& row);

// Non-deleted bouquets whose name contains `search`, by sort order then
// name, with both counts. Channels are not loaded.
Result<Page<Bouquet>> ListBouquets(const Q& q, std::string_view search, int64_t page,
                                   int64_t perPage);
// With both counts and its channels loaded; none (and no channel query) when
// missing or deleted. A failing channel load is the error.
Result<std::optional<Bouquet>> FindBouquet(const Q& q, int64_t id);
// Inserts with timestamps (attrs is extended in place); the new id.
Result<int64_t> CreateBouquet(const Q& q, Attrs& attrs);
Error UpdateBouquet(const Q& q, int64_t id, Attrs& attrs);
// Makes the bouquet's channel links exactly `channelIDs`; a missing channel
// is refused by the foreign key.
Error SyncBouquetChannels(const Q& q, int64_t bouquetID, const std::vector<int64_t>& channelIDs);
// Removes the bouquet's channel links, then (only when that worked) its
// token links.
Error DetachBouquet(const Q& q, int64_t id);
// Hard delete; the catalogue runs DetachBouquet first, in one transaction.
Error ForceDeleteBouquet(const Q& q, int64_t id);
// Fills Channels of every bouquet with one query (non-deleted channels, by
// sort order then name; profiles not loaded); every bouquet ends with
// ChannelsLoaded set. No bouquets: nothing runs. The pointer form serves
// bouquets held by several owners.
Error LoadBouquetChannels(const Q& q, std::span<Bouquet> bouquets);
Error LoadBouquetChannels(const Q& q, const std::vector<Bouquet*>& bouquets);
// Every link row of the bouquet, links to deleted channels included.
Result<int64_t> CountBouquetChannels(const Q& q, int64_t id);
// A non-deleted bouquet with this id exists.
Result<bool> BouquetExists(const Q& q, int64_t id);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_BOUQUET_H_
