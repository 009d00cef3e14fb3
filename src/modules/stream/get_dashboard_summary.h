#ifndef VEKPLANE_MODULES_STREAM_GET_DASHBOARD_SUMMARY_H_
#define VEKPLANE_MODULES_STREAM_GET_DASHBOARD_SUMMARY_H_

// GetDashboardSummaryQuery sums the state of every channel, the active
// access tokens and the traffic totals for the dashboard. Each enabled
// channel is read through its ingest path (for a watermarked channel, not
// the "_wm" output its viewers read): online flag, tracked sessions plus
// readers, inbound and outbound rates. Disabled channels count in the
// total only.
//
// Holds only a pointer to its Module; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/value.h"

namespace vekplane::modules::stream {

class Module;

struct DashboardSummaryData {
  bool ServerReachable = false;
  std::optional<std::string> ServerVersion;
  std::optional<std::string> ServerError;
  int64_t ChannelsTotal = 0;    // not deleted
  int64_t ChannelsEnabled = 0;
  int64_t ChannelsOnline = 0;   // enabled, ingest path online
  int64_t Viewers = 0;
  int64_t InboundKbps = 0;
  int64_t OutboundKbps = 0;
  int64_t AccessTokensActive = 0;
  int64_t IngressKbps = 0;  // the server's
  int64_t EgressKbps = 0;
  // The traffic totals ("today", "last_24h", "last_7d"), or empty when
  // there is no provider or it failed.
  Object Traffic;
};

class GetDashboardSummaryQuery {
 public:
  explicit GetDashboardSummaryQuery(Module* m) : m_(m) {}

  // Errors of reading the channels or counting the tokens are returned;
  // MediaMTX being unreachable and a failing traffic provider are not.
  Result<DashboardSummaryData> Execute() const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_GET_DASHBOARD_SUMMARY_H_
