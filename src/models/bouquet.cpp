/*
 * Maps `bouquets` rows to Bouquet records and runs the bouquet queries through Q. ListBouquets and
 * FindBouquet both start from kBouquetHeadWithCounts, which adds two correlated subquery counts,
 * and bouquetFromRow picks those counts up only when the row carries them. FindBouquet then fills
 * the bouquet's channels through the pointer form of LoadBouquetChannels, which hands owners, SQL
 * and callbacks to loadPivot. Writes go through Q's Insert, Update and SyncPivot; DetachBouquet
 * and ForceDeleteBouquet are separate calls that the tests run together in one transaction.
 */
#include "models/bouquet.h"

#include "models/eager.h"
#include "models/where.h"

namespace vekplane::models {

namespace {

// Each count joins to the partner table and skips partners with deleted_at set, so it can be lower
// than the raw link count: links to one live and one soft-deleted channel give channels_count 1
// but two link rows.
constexpr std::string_view kBouquetHeadWithCounts =
    "SELECT bouquets.*, (SELECT COUNT(*) FROM bouquet_channel bc "
    "INNER JOIN channels ch ON ch.id = bc.channel_id "
    "WHERE bc.bouquet_id = bouquets.id AND ch.deleted_at IS NULL) AS channels_count, "
    "(SELECT COUNT(*) FROM access_token_bouquet atb "
    "INNER JOIN access_tokens at2 ON at2.id = atb.access_token_id "
    "WHERE atb.bouquet_id = bouquets.id AND at2.deleted_at IS NULL) AS access_tokens_count "
    "FROM bouquets";

}  // namespace

Bouquet bouquetFromRow(const dbx::Row& r) {
  Bouquet b;
  b.ID = r.Int64("id");
  b.Name = r.String("name");
  b.Description = r.NullString("description");
  b.SortOrder = r.Int64("sort_order");
  b.DeletedAt = r.Time("deleted_at");
  b.CreatedAt = r.Time("created_at");
  b.UpdatedAt = r.Time("updated_at");
  // Rows from queries without the counted head leave both counts absent instead of zero.
  if (r.Has("channels_count")) b.ChannelsCount = r.NullInt("channels_count");
  if (r.Has("access_tokens_count")) b.AccessTokensCount = r.NullInt("access_tokens_count");
  return b;
}

Result<Page<Bouquet>> ListBouquets(const Q& q, std::string_view search, int64_t page,
                                   int64_t perPage) {
  where w;
  w.add("bouquets.deleted_at IS NULL");
  // Only the name is searched; a match in the description alone does not count.
  w.addSearch({"name"}, search);
  // The counted head is passed so every page item carries both counts, while channels stay
  // unloaded.
  return q.Paged<Bouquet>("bouquets", w, kBouquetHeadWithCounts, "sort_order ASC, name ASC", page,
                          perPage, bouquetFromRow);
}

Result<std::optional<Bouquet>> FindBouquet(const Q& q, int64_t id) {
  // The WHERE is appended straight after the head, whose text ends with "FROM bouquets".
  VEK_TRY(std::optional<dbx::Row> row,
          q.First(std::string(kBouquetHeadWithCounts) +
                      " WHERE bouquets.id = ? AND bouquets.deleted_at IS NULL",
                  {id}));
  // Returning here, before the channel load, keeps a missing or deleted bouquet to a single
  // statement.
  if (!row) return std::optional<Bouquet>();
  std::optional<Bouquet> b = bouquetFromRow(*row);
  // A one-element span over the optional's value, so the loader writes the channels into b itself.
  VEK_RETURN_IF_ERROR(LoadBouquetChannels(q, std::span<Bouquet>(&*b, 1)));
  return b;
}

Result<int64_t> CreateBouquet(const Q& q, Attrs& attrs) { return q.Insert("bouquets", attrs); }

Error UpdateBouquet(const Q& q, int64_t id, Attrs& attrs) { return q.Update("bouquets", id, attrs); }

Error SyncBouquetChannels(const Q& q, int64_t bouquetID, const std::vector<int64_t>& channelIDs) {
  return q.SyncPivot("bouquet_channel", "bouquet_id", bouquetID, "channel_id", channelIDs);
}

Error DetachBouquet(const Q& q, int64_t id) {
  // Channel links go first; if that delete fails, the token links are left untouched and the error
  // is returned.
  VEK_RETURN_IF_ERROR(q.Exec("DELETE FROM bouquet_channel WHERE bouquet_id = ?", {id}).error());
  return q.Exec("DELETE FROM access_token_bouquet WHERE bouquet_id = ?", {id}).error();
}

Error ForceDeleteBouquet(const Q& q, int64_t id) {
  return q.Exec("DELETE FROM bouquets WHERE id = ?", {id}).error();
}

Error LoadBouquetChannels(const Q& q, std::span<Bouquet> bouquets) {
  std::vector<Bouquet*> ptrs;
  ptrs.reserve(bouquets.size());
  // The pointers point into the caller's storage, which must outlive the load because loadPivot
  // writes through them.
  for (Bouquet& b : bouquets) ptrs.push_back(&b);
  return LoadBouquetChannels(q, ptrs);
}

Error LoadBouquetChannels(const Q& q, const std::vector<Bouquet*>& bouquets) {
  std::vector<Bouquet*> owners = bouquets;
  // The id placeholders go between the "IN (" prefix and the suffix, and pivot_bouquet_id routes
  // each row to the owner with that ID.
  return loadPivot(
      q, owners,
      "SELECT channels.*, bouquet_channel.bouquet_id AS pivot_bouquet_id FROM channels "
      "INNER JOIN bouquet_channel ON bouquet_channel.channel_id = channels.id "
      "WHERE bouquet_channel.bouquet_id IN (",
      ") AND channels.deleted_at IS NULL ORDER BY channels.sort_order ASC, channels.name ASC",
      "pivot_bouquet_id", [](const Bouquet* b) { return b->ID; },
      [](Bouquet* b) {
        // Running the reset for each owner makes a reload replace the list rather than append to
        // it, and leaves a bouquet with no rows marked loaded with an empty list.
        b->Channels.clear();
        b->ChannelsLoaded = true;
      },
      [](Bouquet* b, const dbx::Row& r) { b->Channels.push_back(channelFromRow(r)); });
}

Result<int64_t> CountBouquetChannels(const Q& q, int64_t id) {
  // No join to channels, so links to soft-deleted channels still count.
  return q.Count("SELECT COUNT(*) FROM bouquet_channel WHERE bouquet_id = ?", {id});
}

Result<bool> BouquetExists(const Q& q, int64_t id) {
  VEK_TRY(int64_t n,
          q.Count("SELECT COUNT(*) FROM bouquets WHERE id = ? AND deleted_at IS NULL", {id}));
  return n > 0;
}

}  // namespace vekplane::models
