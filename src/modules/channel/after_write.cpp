/*
 * Implements the post-commit channel steps: the re-read turns a missing row into a 404 error, and
 * the MediaMTX path sync runs with its result discarded.
 */
#include "modules/channel/after_write.h"

#include "httpx/errors.h"
#include "modules/channel/module.h"
#include "modules/stream/module.h"

namespace vekplane::modules::channel {

Result<models::Channel> freshOrNotFound(const Module& m, int64_t id) {
  VEK_TRY(std::optional<models::Channel> fresh, models::FreshChannel(m.App->Q, id));
  if (!fresh) return httpx::Abort(404, "Channel not found");
  return std::move(*fresh);
}

void syncPathsQuietly(const Module& m, const models::Channel& channel) {
  (void)m.Stream->SyncChannelPaths.Execute(channel);
}

}  // namespace vekplane::modules::channel
