/*
 * Makes the failover decision for one statistics tick. For each eligible channel it reads the
 * online flag of the ingest path or the probe path from the snapshot, then stamps the channel's
 * timer, clears it, or acts on it. Timer columns are written through UpdateChannel followed by the
 * catalogue's AfterWrite. Switches go through SwitchChannelSource, and only a switch that returns
 * a channel is recorded in the outcome.
 */
#include "modules/stream/evaluate_failover.h"

#include <chrono>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "models/attrs.h"
#include "modules/setting/settings.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stream {

FailoverOutcome EvaluateFailoverAction::Execute(const std::vector<models::Channel>& channels,
                                                const ServerStatusData& status) const {
  // Both thresholds are read once per run, so a settings change takes effect from the next tick.
  const int64_t switchAfter = m_->Settings->GetInt("failover_switch_after_seconds");
  const int64_t restoreAfter = m_->Settings->GetInt("failover_restore_after_seconds");
  const Time now = clock::Now();
  FailoverOutcome out;

  // Truncates to whole seconds: a timer 29.9 s old counts as 29, still short of a 30 s threshold.
  auto elapsed = [&now](Time since) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.Sub(since)).count();
  };
  auto setTimer = [this](const models::Channel& c, const char* column, std::optional<Time> value) {
    models::Attrs a;
    a.Set(column, value);
    return m_->App->Catalogue.AfterWrite(models::UpdateChannel(m_->App->Q, c.ID, a));
  };
  auto switchTo = [&](const models::Channel& c, enums::ActiveSource target, const std::string& reason,
                      const char* word) -> Error {
    // A switch that returns no channel, as happens for a deleted one, is not an error; it is
    // simply left out of Switched.
    VEK_TRY(std::optional<models::Channel> fresh, m_->SwitchChannelSource.Execute(c, target, reason));
    if (fresh) out.Switched[c.ID] = word;
    return Error();
  };

  for (const models::Channel& c : channels) {
    // Skipped channels keep whatever timer values they already hold.
    if (!c.IsEnabled || c.IsPush() || !c.FailoverEnabled || c.BackupSourceURL.value_or("").empty()) continue;
    Error err;
    // Any ActiveSource value other than backup is handled as the primary side.
    if (c.ActiveSource == static_cast<int64_t>(enums::ActiveSource::kBackup)) {
      const bool online = status.Path(c.ProbePathName()).Online;
      if (online && c.ProbeOnlineSince) {
        if (elapsed(*c.ProbeOnlineSince) >= restoreAfter) {
          err = switchTo(c, enums::ActiveSource::kPrimary,
                         "primary stable for " + std::to_string(restoreAfter) + "s", "primary");
        }
      } else if (online) {
        err = setTimer(c, "probe_online_since", now);
      } else if (c.ProbeOnlineSince) {
        // The probe dropping offline clears the timer, so the restore wait starts over at the next
        // sighting.
        err = setTimer(c, "probe_online_since", std::nullopt);
      }
    } else {
      // Nobody watching leaves a natively pulled on-demand ingest offline.
      if (c.OnDemand && !m_->Paths.UsesFfmpegVudid(c)) continue;
      const bool online = status.Path(c.PathName()).Online;
      if (!online && c.SourceFailedSince) {
        if (elapsed(*c.SourceFailedSince) >= switchAfter) {
          err = switchTo(c, enums::ActiveSource::kBackup,
                         "primary down for " + std::to_string(switchAfter) + "s", "backup");
        }
      } else if (!online) {
        err = setTimer(c, "source_failed_since", now);
      } else if (c.SourceFailedSince) {
        // The primary coming back clears the failure timer, so a later outage counts from its own
        // start.
        err = setTimer(c, "source_failed_since", std::nullopt);
      }
    }
    if (err) {
      out.Err = err;
      return out;
    }
  }
  return out;
}

}  // namespace vekplane::modules::stream
