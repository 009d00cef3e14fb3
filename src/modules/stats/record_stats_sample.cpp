/*
 * Takes one sampling tick. It reads the media server's status, builds a row per enabled channel
 * plus a global row with summed viewers, the online count and traffic deltas, and stores them in
 * one transaction. Two cache entries carry state between ticks: the last byte counters, from which
 * each tick's traffic is derived, and the last online map. The online map is compared with the
 * current one to record online and offline events and send alerts. Failover evaluation runs in
 * between on the same channels and status.
 */
#include "modules/stats/record_stats_sample.h"

#include <chrono>
#include <string>

#include "cache/store.h"
#include "clock/clock.h"
#include "enums/enums.h"
#include "httpx/input.h"
#include "modules/event/module.h"
#include "modules/server/module.h"
#include "modules/setting/settings.h"
#include "modules/stats/module.h"
#include "modules/stream/loose.h"
#include "modules/stream/module.h"
#include "modules/streamauth/support/tracker.h"
#include "services/telegram.h"

namespace vekplane::modules::stats {
namespace {

constexpr std::string_view kTrafficKey = "stream:traffic:last";
constexpr std::string_view kOnlineMapKey = "stream:online-map";
// After an hour without a tick the counters expire, and the next tick records zero traffic rather
// than a delta spanning the gap.
constexpr auto kTrafficTTL = std::chrono::hours(1);
constexpr auto kOnlineMapTTL = std::chrono::hours(24);

// current - previous, or current when the counter went backwards; held
// within the 64-bit range.
int64_t counterDelta(int64_t current, int64_t previous) {
  // A counter lower than its previous value is taken as restarted from zero, so the whole current
  // value counts: previous 900 and current 50 give 50.
  if (current < previous) return current;
  int64_t out = 0;
  if (__builtin_sub_overflow(current, previous, &out)) return INT64_MAX;
  return out;
}

}  // namespace

Result<std::optional<models::StatsSample>> RecordStatsSampleAction::Execute() const {
  VEK_TRY(stream::ServerStatusData status, m_->Stream->GetServerStatus.Execute());
  // An unreachable server gives an empty optional rather than an error, and nothing is stored for
  // this tick.
  if (!status.Reachable) return std::optional<models::StatsSample>();

  std::optional<double> cpu, mem;
  // Resource figures are optional: a failed read leaves CPU and memory null in the global row, and
  // the tick continues.
  if (Result<server::ServerResourcesData> res = m_->Server->GetServerResources.Execute(); res.ok()) {
    cpu = res->CpuPercent;
    mem = res->MemoryPercent;
  }

  const models::Q& q = m_->App->Q;
  models::ChannelFilters enabled;
  enabled.Enabled = true;
  VEK_TRY(std::vector<models::Channel> channels, models::Channels(q, enabled));
  // The profiles are needed below to count the tracked sessions on each channel's rendition paths.
  VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(q, channels));

  const Time now = clock::Now();
  // Deltas since the previous tick, derived from the cumulative byte counters in the status.
  auto [ingressDelta, egressDelta] = trafficDelta(status.IngressBytes, status.EgressBytes);

  std::vector<models::StatsSampleRow> rows;
  rows.reserve(channels.size());
  Map online;
  int64_t onlineCount = 0, viewerSum = 0;
  for (const models::Channel& ch : channels) {
    const std::string viewerName = ch.ViewerPathName();
    const stream::PathStatusData viewer = status.Path(viewerName);
    const stream::PathStatusData ingest = status.Path(ch.PathName());
    // Rendition readers are MediaMTX's own viewers of the renditions and
    // not counted; their tracked sessions are.
    int64_t viewers = m_->Tracker->CountForPath(viewerName) + viewer.Readers;
    for (const models::TranscodeProfile& p : ch.TranscodeProfiles) {
      viewers += m_->Tracker->CountForPath(ch.RenditionPathName(p));
    }
    // The map is keyed by the channel ID as text, e.g. 7 becomes "7", the same form
    // recordTransitions uses for lookups.
    online[httpx::ToString(Value(ch.ID))] = Value(viewer.Online);

    models::StatsSampleRow row;
    row.ChannelID = ch.ID;
    row.SampledAt = now;
    row.ChannelsOnline = viewer.Online ? 1 : 0;
    row.Viewers = viewers;
    row.IngressKbps = ingest.InboundKbps;
    // Ingress is read from the channel's ingest path and egress from its viewer path.
    row.EgressKbps = viewer.OutboundKbps;
    rows.push_back(row);
    viewerSum += viewers;
    onlineCount += row.ChannelsOnline;
  }

  // Compares this tick's online map with the previous one and stores the current map for the next
  // tick.
  recordTransitions(channels, online);
  // The evaluation records its own events and errors; the tick goes on.
  (void)m_->Stream->EvaluateFailover.Execute(channels, status);

  models::StatsSampleRow global;
  global.SampledAt = now;
  global.ChannelsOnline = onlineCount;
  global.Viewers = viewerSum;
  global.IngressKbps = status.IngressKbps;
  global.EgressKbps = status.EgressKbps;
  global.IngressBytes = ingressDelta;
  global.EgressBytes = egressDelta;
  global.CpuPercent = cpu;
  global.MemoryPercent = mem;

  std::optional<models::StatsSample> stored;
  Error err = q.Transaction([&](models::Q tx) -> Error {
    // With no enabled channels, only the global row is written.
    if (!rows.empty()) VEK_RETURN_IF_ERROR(models::InsertStatsSamples(tx, rows));
    VEK_TRY(stored, models::CreateStatsSample(tx, global));
    // The row was inserted by this transaction, so it is there to read.
    if (!stored) return Error("stats sample: the global row could not be read back");
    return Error();
  });
  if (err) return err;
  return stored;
}

std::pair<int64_t, int64_t> RecordStatsSampleAction::trafficDelta(int64_t ingress, int64_t egress) const {
  cache::Store& store = *m_->App->Cache;
  // The new counters are stored before the previous ones are checked, so a missing or malformed
  // entry still leaves a baseline. The first tick therefore reports 0 and 0.
  std::optional<Value> previous = store.Get(kTrafficKey);
  (void)store.Put(kTrafficKey, Obj({"ingress", ingress, "egress", egress}), kTrafficTTL);
  if (!previous || previous->if_map() == nullptr) return {0, 0};
  // The cache gives numbers back as doubles: wholeNum cuts them into the
  // 64-bit range rather than converting out-of-range values.
  int64_t prevIngress = stream::wholeNum(previous->Find("ingress"));
  int64_t prevEgress = stream::wholeNum(previous->Find("egress"));
  return {counterDelta(ingress, prevIngress), counterDelta(egress, prevEgress)};
}

void RecordStatsSampleAction::recordTransitions(const std::vector<models::Channel>& channels,
                                                const Map& current) const {
  cache::Store& store = *m_->App->Cache;
  Map previous;
  bool found = store.Get(kOnlineMapKey, &previous);
  (void)store.Put(kOnlineMapKey, Value(current), kOnlineMapTTL);
  // Without a previous map (first tick, after the 24 h expiry, or an empty map), nothing is
  // compared, so no event fires for channels seen for the first time.
  if (!found || previous.empty()) return;

  for (const models::Channel& ch : channels) {
    const std::string key = httpx::ToString(Value(ch.ID));
    auto was = previous.find(key);
    auto now = current.find(key);
    // A channel missing from either map, such as one enabled since the last tick, is skipped.
    if (was == previous.end() || now == current.end()) continue;
    const bool wasOnline = httpx::ToBool(was->second);
    const bool isOnline = httpx::ToBool(now->second);
    if (wasOnline == isOnline) continue;
    const std::string name = stream::escapeTelegram(ch.Name);
    if (isOnline) {
      (void)m_->Events->RecordEvent.Execute(enums::EventLevel::kOK, "channel.online", ch.Name + " is live", ch);
      alert("alert_on_online", "\U0001F7E2 <b>" + name + "</b> is live again");
    } else {
      (void)m_->Events->RecordEvent.Execute(enums::EventLevel::kError, "channel.offline",
                                            ch.Name + " went offline", ch);
      alert("alert_on_offline", "\U0001F534 <b>" + name + "</b> went offline");
    }
  }
}

void RecordStatsSampleAction::alert(std::string_view key, std::string_view text) const {
  // Three gates apply: alerts enabled overall, the per-direction setting named by key, and a
  // configured Telegram service. The send result is discarded.
  if (m_->Settings->GetBool("alerts_enabled") && m_->Settings->GetBool(key) && m_->Telegram->IsConfigured()) {
    (void)m_->Telegram->Send(text);
  }
}

}  // namespace vekplane::modules::stats
