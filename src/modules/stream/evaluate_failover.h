#ifndef VEKPLANE_MODULES_STREAM_EVALUATE_FAILOVER_H_
#define VEKPLANE_MODULES_STREAM_EVALUATE_FAILOVER_H_

// EvaluateFailoverAction runs on every statistics tick with the tick's
// status snapshot. For each enabled pull channel with failover on and a
// backup URL it keeps two timers in the channel's row: while the primary is
// active, `source_failed_since` (the ingest path first seen not online) and
// a switch to the backup once it is failover_switch_after_seconds old;
// while the backup is active, `probe_online_since` (the probe path, which
// keeps pulling the primary, first seen online) and a switch back once it
// is failover_restore_after_seconds old. Elapsed times are whole seconds;
// a timer is set on the first tick that sees the condition and the switch
// comes on a later tick, never on the same one.
//
// An on-demand channel that MediaMTX pulls itself (no ffmpeg relay) is
// offline whenever nobody watches it, so its ingest says nothing about its
// source: the primary side is not evaluated for it (its timer is left as
// it is). Its probe path is always pulled, so the restore side is.
//
// Thread-safe; takes no lock. Runs in the task of the sampling command.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/channel.h"
#include "modules/stream/server_status.h"

namespace vekplane::modules::stream {

class Module;

// What one evaluation did: the channels it switched, by id, with the
// source each went to ("primary" or "backup"); and the error that ended it
// early, if any (the switches made before it are still listed).
struct FailoverOutcome {
  std::map<int64_t, std::string> Switched;
  Error Err;
};

class EvaluateFailoverAction {
 public:
  explicit EvaluateFailoverAction(Module* m) : m_(m) {}

  // `channels` is the caller's list, evaluated in order; the first failing
  // column write or switch ends the run.
  FailoverOutcome Execute(const std::vector<models::Channel>& channels,
                          const ServerStatusData& status) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_EVALUATE_FAILOVER_H_
