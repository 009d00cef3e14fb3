#ifndef VEKPLANE_MODULES_STATS_GET_TRAFFIC_TOTALS_H_
#define VEKPLANE_MODULES_STATS_GET_TRAFFIC_TOTALS_H_

// GetTrafficTotalsQuery sums the bytes the global samples carry (each the
// traffic since the tick before) over three windows, keys in this order:
//
//   {"today":    {"ingress_bytes", "egress_bytes"},   since midnight UTC
//    "last_24h": {...},                               since now - 24 h
//    "last_7d":  {...}}                               since now - 7 days
//
// It is also the stream module's TrafficTotalsProvider, through which the
// dashboard shows the totals. Holds only a pointer to its Module; any
// thread.

#include "base/result.h"
#include "base/value.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stats {

class Module;

class GetTrafficTotalsQuery : public stream::TrafficTotalsProvider {
 public:
  explicit GetTrafficTotalsQuery(Module* m) : m_(m) {}

  // The first database error is returned.
  Result<Object> Execute() override;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stats

#endif  // VEKPLANE_MODULES_STATS_GET_TRAFFIC_TOTALS_H_
