#include "modules/stats/prune_stats.h"

#include <algorithm>

#include "clock/clock.h"
#include "config/config.h"
#include "models/event.h"
#include "models/stats_sample.h"
#include "modules/stats/module.h"

namespace vekplane::modules::stats {
namespace {

// `t` less `days` calendar days (UTC days are all 86400 s long). The count
// comes from the environment: it is held to about 10,000 years so that the
// arithmetic cannot overflow.
Time daysBefore(Time t, int64_t days) {
  constexpr int64_t kMaxDays = 3650000;
  return t.AddSeconds(-std::clamp(days, -kMaxDays, kMaxDays) * 86400);
}

}  // namespace

Error PruneStatsAction::Execute() const {
  std::shared_ptr<const config::Config> cfg = config::Get();
  VEK_RETURN_IF_ERROR(
      models::DeleteStatsSamplesBefore(m_->App->Q, daysBefore(clock::Now(), cfg->Stream.Stats.KeepDays)));
  return models::DeleteEventsBefore(m_->App->Q, daysBefore(clock::Now(), cfg->Stream.Stats.KeepEventsDays));
}

}  // namespace vekplane::modules::stats
