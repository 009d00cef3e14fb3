/*
 * Builds the dashboard numbers from one status snapshot and one read of all channels, then adds
 * the active token count and the optional traffic totals. The server fields are copied through as
 * they are, so an unreachable server gives zero rates and its error text rather than a failure.
 */
#include "modules/stream/get_dashboard_summary.h"

#include "models/access_token.h"
#include "models/channel.h"
#include "modules/stream/loose.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stream {

Result<DashboardSummaryData> GetDashboardSummaryQuery::Execute() const {
  VEK_TRY(ServerStatusData status, m_->GetServerStatus.Execute());
  VEK_TRY(std::vector<models::Channel> channels, models::AllChannels(m_->App->Q));

  DashboardSummaryData d;
  d.ChannelsTotal = static_cast<int64_t>(channels.size());
  for (const models::Channel& ch : channels) {
    if (!ch.IsEnabled) continue;
    const std::string name = ch.PathName();
    const PathStatusData ingest = status.Path(name);
    ++d.ChannelsEnabled;
    if (ingest.Online) ++d.ChannelsOnline;
    // The tracker's session count and the path's readers are added together; the readers in the
    // snapshot already leave out HLS sessions and loopback RTSP readers.
    d.Viewers += m_->Tracker->CountForPath(name) + ingest.Readers;
    d.InboundKbps = addCounter(d.InboundKbps, ingest.InboundKbps);
    d.OutboundKbps = addCounter(d.OutboundKbps, ingest.OutboundKbps);
  }
  VEK_TRY(d.AccessTokensActive, models::CountActiveAccessTokens(m_->App->Q));

  if (m_->TrafficTotals != nullptr) {
    // The totals are a nicety of the dashboard: their failure leaves them out.
    if (Result<Object> traffic = m_->TrafficTotals->Execute(); traffic.ok()) d.Traffic = std::move(*traffic);
  }
  // These come from the snapshot even when it marks the server unreachable, in which case the
  // version is absent and the error is set.
  d.ServerReachable = status.Reachable;
  d.ServerVersion = status.Version;
  d.ServerError = status.Error;
  d.IngressKbps = status.IngressKbps;
  d.EgressKbps = status.EgressKbps;
  return d;
}

}  // namespace vekplane::modules::stream
