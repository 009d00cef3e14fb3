/*
 * Lists the enabled channels a token reaches. Without a token it asks Channels for the public
 * ones. With a token it adds one condition, matched against the token's bouquet links, to the
 * shared channel conditions and reads the rows itself in catalogue order.
 */
#include "models/reach.h"

#include <string>

#include "models/where.h"

namespace vekplane::models {

Result<std::vector<Channel>> ChannelsReachedBy(const Q& q, const AccessToken* token) {
  ChannelFilters f;
  f.Enabled = true;
  if (token == nullptr) {
    f.Public = true;
    return Channels(q, f);
  }
  // "No live bouquet" and "in a live bouquet" in one statement, so the
  // answer cannot mix two states of the links.
  where w = channelWhere(f);
  // Both placeholders take the token id. The first branch passes every channel when no undeleted
  // bouquet is linked. The second keeps only channels linked to one of the token's undeleted
  // bouquets. IN yields each channel row once, even when two bouquets share it.
  w.add(
      "(NOT EXISTS (SELECT 1 FROM access_token_bouquet "
      "INNER JOIN bouquets ON bouquets.id = access_token_bouquet.bouquet_id "
      "WHERE access_token_bouquet.access_token_id = ? AND bouquets.deleted_at IS NULL) "
      "OR channels.id IN (SELECT bouquet_channel.channel_id FROM bouquet_channel "
      "INNER JOIN access_token_bouquet "
      "ON access_token_bouquet.bouquet_id = bouquet_channel.bouquet_id "
      "INNER JOIN bouquets ON bouquets.id = bouquet_channel.bouquet_id "
      "WHERE access_token_bouquet.access_token_id = ? AND bouquets.deleted_at IS NULL))",
      {token->ID, token->ID});
  VEK_TRY(std::vector<dbx::Row> rows,
          q.Rows("SELECT channels.* FROM channels" + w.sql() +
                          " ORDER BY channels.sort_order ASC, channels.name ASC",
                      w.args));
  std::vector<Channel> out;
  out.reserve(rows.size());
  for (const dbx::Row& r : rows) out.push_back(channelFromRow(r));
  return out;
}

}  // namespace vekplane::models
