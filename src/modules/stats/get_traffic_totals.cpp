/*
 * Sums the global samples' traffic bytes for three windows, starting at UTC midnight, at now less
 * 24 hours and at now less 7 days. Each window is one database query, and the results go into one
 * object under fixed keys.
 */
#include "modules/stats/get_traffic_totals.h"

#include <string_view>
#include <utility>

#include "clock/clock.h"
#include "models/stats_sample.h"
#include "modules/stats/module.h"

namespace vekplane::modules::stats {

Result<Object> GetTrafficTotalsQuery::Execute() {
  const Time now = clock::Now();
  base::Civil day = now.ToCivil();
  // Keeping the civil date of now and zeroing the time of day gives the start of today.
  const Time midnight = Time::FromCivil(base::Civil{day.year, day.month, day.day, 0, 0, 0, 0});
  const std::pair<std::string_view, Time> windows[] = {
      {"today", midnight}, {"last_24h", now.AddSeconds(-24 * 3600)}, {"last_7d", now.AddSeconds(-7 * 86400)}};
  Object out;
  for (const auto& [key, start] : windows) {
    VEK_TRY(models::TrafficBytes bytes, models::GlobalTrafficSince(m_->App->Q, start));
    out.Set(key, Obj({"ingress_bytes", bytes.Ingress, "egress_bytes", bytes.Egress}));
  }
  return out;
}

}  // namespace vekplane::modules::stats
