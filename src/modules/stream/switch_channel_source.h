#ifndef VEKPLANE_MODULES_STREAM_SWITCH_CHANNEL_SOURCE_H_
#define VEKPLANE_MODULES_STREAM_SWITCH_CHANNEL_SOURCE_H_

// SwitchChannelSourceAction makes one source of a pull channel active: it
// writes the channel's source columns (clearing both failover timers),
// reconciles the channel's MediaMTX paths, records a "channel.failover"
// event (WARN to the backup, OK to the primary) and, when the failover
// alerts are on and Telegram is configured, sends the alert. The admin API
// calls it with the reason "manual"; the failover evaluation with a timed
// reason. Switching to the source already active still does all of this.
//
// Thread-safe; takes no lock of its own (the path sync takes the module's
// sync lock). A manual switch meeting an evaluation of the same channel:
// the last write of the columns wins.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "enums/enums.h"
#include "models/channel.h"

namespace vekplane::modules::stream {

class Module;

class SwitchChannelSourceAction {
 public:
  explicit SwitchChannelSourceAction(Module* m) : m_(m) {}

  // The channel read again after the switch. A switch to the backup of a
  // channel without a backup URL does nothing and gives the channel as
  // passed. When the channel no longer exists after the update (deleted
  // meanwhile), gives none without touching MediaMTX, recording an event
  // or alerting. Only the database errors of the update and the re-read
  // are returned; the path sync, the event and the alert never fail it.
  Result<std::optional<models::Channel>> Execute(const models::Channel& channel,
                                                 enums::ActiveSource target,
                                                 std::string_view reason) const;

 private:
  Module* m_;
};

// The text with "&", "<" and ">" written as HTML entities, for a value
// inserted into a Telegram message (HTML parse mode).
std::string escapeTelegram(std::string_view s);

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_SWITCH_CHANNEL_SOURCE_H_
