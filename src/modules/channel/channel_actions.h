#ifndef VEKPLANE_MODULES_CHANNEL_CHANNEL_ACTIONS_H_
#define VEKPLANE_MODULES_CHANNEL_CHANNEL_ACTIONS_H_

// The writes of the channel catalogue: create, update, delete and a new
// stream key. Create and update write the row and its transcode-profile
// links in one transaction; everything that follows a write (the re-read,
// the reconciliation of the channel's MediaMTX paths, the event) runs after
// that transaction has ended, on the pool. Under SQLite the transaction
// holds the only connection, so none of it could run inside.
//
// Reconciliation is best effort: its failures are dropped, and the
// scheduler's full sync repairs what they leave behind. A failure to record
// an event never fails a write either.
//
// Each use case holds only a pointer to its Module; any thread.

#include <optional>

#include "base/result.h"
#include "models/channel.h"
#include "modules/channel/data.h"

namespace vekplane::modules::channel {

class Module;

class CreateChannelAction {
 public:
  explicit CreateChannelAction(Module* m) : m_(m) {}
  // The channel read again with its profiles after the commit; when that
  // read fails or finds nothing, the row as the insert read it back (and no
  // reconciliation). An error only from the transaction, which then left
  // nothing behind. Records "channel.created".
  Result<models::Channel> Execute(const CreateChannelData& data) const;

 private:
  Module* m_;
};

class UpdateChannelAction {
 public:
  explicit UpdateChannelAction(Module* m) : m_(m) {}
  // `channel` is the stored one (as FindChannelByIdQuery read it). Writes
  // the columns of `data` (with `updated_at`; none: no row write) and, when
  // sent, the profile links; then reads the channel again. A changed slug
  // first removes the old slug's paths and reconciles only when that
  // succeeded. Records "channel.updated" with the columns written.
  // A channel deleted before the re-read: 404 "Channel not found", with no
  // reconciliation and no event.
  Result<models::Channel> Execute(const models::Channel& channel, UpdateChannelData data) const;

 private:
  Module* m_;
};

class DeleteChannelAction {
 public:
  explicit DeleteChannelAction(Module* m) : m_(m) {}
  // Deletes the row for good (links, programmes and samples go with it
  // through the schema), removes its MediaMTX paths and records
  // "channel.deleted" naming it in the data only. Its watermark file stays.
  Error Execute(const models::Channel& channel) const;

 private:
  Module* m_;
};

class RegenerateStreamKeyAction {
 public:
  explicit RegenerateStreamKeyAction(Module* m) : m_(m) {}
  // Stores a new random key and returns the channel read again (none when
  // it vanished meanwhile). No event and no MediaMTX call: the key is
  // checked only when a publisher connects.
  Result<std::optional<models::Channel>> Execute(const models::Channel& channel) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_CHANNEL_ACTIONS_H_
