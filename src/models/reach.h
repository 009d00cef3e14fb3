#ifndef VEKPLANE_MODELS_REACH_H_
#define VEKPLANE_MODELS_REACH_H_

// The channels a viewer reaches, for everything that lists channels to
// viewers (playlists, the guide):
//   - no token: the enabled public channels;
//   - a token without bouquets: every enabled channel;
//   - a token with bouquets: the enabled channels in the union of its
//     bouquets (deleted bouquets and channels left out); bouquets that hold
//     no channel reach none.
// Deleted and disabled channels are never reached. The list is in the
// catalogue's order, sort order then name, each channel once.
//
//   VEK_TRY(std::vector<models::Channel> list, models::ChannelsReachedBy(q, token));
//
// One statement whatever the number of bouquets or channels. The token's
// links are read from the database by its id, whether or not its bouquets
// were loaded, so a caller cannot widen the scope by forgetting to load
// them. The viewer decision on one channel keeps AccessToken::AllowsChannel.

#include <vector>

#include "base/result.h"
#include "models/access_token.h"
#include "models/channel.h"
#include "models/models.h"

namespace vekplane::models {

// Transcode profiles are not loaded.
Result<std::vector<Channel>> ChannelsReachedBy(const Q& q, const AccessToken* token);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_REACH_H_
