#ifndef VEKPLANE_MODULES_CHANNEL_AFTER_WRITE_H_
#define VEKPLANE_MODULES_CHANNEL_AFTER_WRITE_H_

// Steps the channel writes share once their own write has committed (this
// package only). Call them outside any transaction: they use the pool.

#include <cstdint>

#include "base/result.h"
#include "models/channel.h"

namespace vekplane::modules::channel {

class Module;

// The channel read again on the pool with its profiles; a channel gone by
// now is HTTPError 404 "Channel not found".
Result<models::Channel> freshOrNotFound(const Module& m, int64_t id);

// Reconciles the channel's MediaMTX paths; a failure is dropped (the
// scheduler's full sync repairs it).
void syncPathsQuietly(const Module& m, const models::Channel& channel);

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_AFTER_WRITE_H_
