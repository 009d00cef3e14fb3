#ifndef VEKPLANE_MODULES_CHANNEL_CHANNEL_QUERIES_H_
#define VEKPLANE_MODULES_CHANNEL_CHANNEL_QUERIES_H_

// The reads of the channel catalogue: by id (a missing channel is the 404
// the handlers answer), by slug (a missing channel is none), and the paged
// list. Rows with `deleted_at` set are never seen. Each use case holds only
// a pointer to its Module; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "models/channel.h"
#include "models/page.h"
#include "modules/channel/data.h"

namespace vekplane::modules::channel {

class Module;

class FindChannelByIdQuery {
 public:
  explicit FindChannelByIdQuery(Module* m) : m_(m) {}
  // With its profiles loaded; no row: HTTPError 404 "Channel not found".
  Result<models::Channel> Execute(int64_t id) const;

 private:
  Module* m_;
};

class FindChannelBySlugQuery {
 public:
  explicit FindChannelBySlugQuery(Module* m) : m_(m) {}
  // The channel with exactly this slug, its profiles loaded (highest video
  // bitrate first); none without error when there is no such row.
  Result<std::optional<models::Channel>> Execute(std::string_view slug) const;

 private:
  Module* m_;
};

class ListChannelsQuery {
 public:
  explicit ListChannelsQuery(Module* m) : m_(m) {}
  // One page by sort order then name; never filtered on is_public. With
  // `withProfiles`, every channel's profiles are loaded in one query.
  Result<models::Page<models::Channel>> Execute(const ChannelListData& data,
                                                bool withProfiles = false) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_CHANNEL_QUERIES_H_
