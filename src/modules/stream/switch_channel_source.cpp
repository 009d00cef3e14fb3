#include "modules/stream/switch_channel_source.h"

#include <string>

#include "clock/clock.h"
#include "models/attrs.h"
#include "modules/event/module.h"
#include "modules/setting/settings.h"
#include "modules/stream/module.h"
#include "services/telegram.h"

namespace vekplane::modules::stream {

std::string escapeTelegram(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::optional<models::Channel>> SwitchChannelSourceAction::Execute(const models::Channel& channel,
                                                                          enums::ActiveSource target,
                                                                          std::string_view reason) const {
  const bool toBackup = target == enums::ActiveSource::kBackup;
  if (toBackup && channel.BackupSourceURL.value_or("").empty()) return std::optional<models::Channel>(channel);

  const Time now = clock::Now();
  models::Attrs columns;
  columns.Set("active_source", static_cast<int64_t>(target))
      .Set("source_switched_at", now)
      .Set("source_failed_since", nullptr)
      .Set("probe_online_since", nullptr);
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::UpdateChannel(m_->App->Q, channel.ID, columns)));
  VEK_TRY(std::optional<models::Channel> fresh, models::FreshChannel(m_->App->Q, channel.ID));
  if (!fresh) return fresh;

  // The new source only takes effect once MediaMTX has the new paths; a
  // failed sync is caught up by the next scheduled full sync.
  (void)m_->SyncChannelPaths.Execute(*fresh);

  const std::string word = toBackup ? "backup" : "primary";
  const std::string message = fresh->Name + " switched to " + word + " source (" + std::string(reason) + ")";
  (void)m_->Events->RecordEvent.Execute(toBackup ? enums::EventLevel::kWarn : enums::EventLevel::kOK,
                                        "channel.failover", message, *fresh, std::nullopt);

  if (m_->Settings->GetBool("alerts_enabled") && m_->Settings->GetBool("alert_on_failover") &&
      m_->Telegram->IsConfigured()) {
    const std::string prefix = toBackup ? "\u26A0\uFE0F " : "\u2705 ";
    (void)m_->Telegram->Send(prefix + escapeTelegram(fresh->Name) + " switched to " + word + " source (" +
                             escapeTelegram(reason) + ")");
  }
  return fresh;
}

}  // namespace vekplane::modules::stream
