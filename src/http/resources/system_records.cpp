// The records of the system: the dashboard, the event log, integration keys
// and the integration API's own description, host resources, server updates
// and webhook endpoints. The User record, which these nest, is beside the
// catalogue records.

#include <string>
#include <string_view>

#include "config/config.h"
#include "enums/enums.h"
#include "http/resources/resources.h"
#include "httpx/json.h"
#include "models/integration.h"
#include "modules/server/resources.h"
#include "modules/stream/get_dashboard_summary.h"

namespace vekplane::http::resources {

namespace {

// The label of a scope, or the scope itself when the table has no such key.
std::string_view ScopeLabel(std::string_view scope) {
  // Scans the scope table in order and returns the label of the first entry whose key equals the
  // scope. An unknown scope such as "custom" comes back unchanged, as its own label.
  for (const models::KeyLabel& s : models::IntegrationScopes()) {
    if (s.Key == scope) return s.Label;
  }
  return scope;
}

// Turns a list of strings into a List in the same order. The scopes of a key and the events of an
// endpoint are written this way.
List Texts(const std::vector<std::string>& items) { return List(items.begin(), items.end()); }

}  // namespace

// The server and channel figures go into nested objects; the other counters stay flat. Keys come
// out in the order they are set, so the tests' byte-for-byte strings depend on this order. An
// unset ServerVersion or ServerError becomes null, so an unreachable server reads version null and
// carries the error text.
Object Resources::Dashboard(const modules::stream::DashboardSummaryData& d) const {
  Object server;
  server.Set("reachable", d.ServerReachable)
      .Set("version", Value(d.ServerVersion))
      .Set("error", Value(d.ServerError));
  Object channels;
  channels.Set("total", d.ChannelsTotal).Set("enabled", d.ChannelsEnabled).Set("online", d.ChannelsOnline);
  Object o;
  o.Set("server", std::move(server))
      .Set("channels", std::move(channels))
      .Set("viewers", d.Viewers)
      .Set("inbound_kbps", d.InboundKbps)
      .Set("outbound_kbps", d.OutboundKbps)
      .Set("access_tokens_active", d.AccessTokensActive)
      .Set("ingress_kbps", d.IngressKbps)
      .Set("egress_kbps", d.EgressKbps)
      .Set("traffic", d.Traffic);  // an empty Object when the summary has none
  return o;
}

// level_text comes from LevelEnum, not from the raw number. The tests show 2 as OK, 3 as WARN and
// 4 as ERROR, while 0 and 7 both read INFO.
Object Resources::Event(const models::Event& e) const {
  Object o;
  o.Set("id", e.ID)
      .Set("level", e.Level)
      .Set("level_text", enums::Label(e.LevelEnum()))
      .Set("type", e.Type)
      .Set("message", e.Message)
      .Set("channel_id", Value(e.ChannelID));
  // A record whose channel was never loaded has no channel_name key at all. A loaded record whose
  // channel no longer exists has "channel_name": null.
  if (e.ChannelLoaded) {
    o.Set("channel_name", e.Channel ? Value(e.Channel->Name) : Value());
  }
  o.Set("created_at", httpx::Timestamp(e.CreatedAt));
  return o;
}

// scopes and scopes_text are built from the same vector, so the label at each index belongs to the
// scope at that index. TokenHash is never written.
Object Resources::IntegrationKey(const models::IntegrationKey& k, const models::User* current) const {
  List labels;
  for (const std::string& s : k.Scopes) labels.emplace_back(ScopeLabel(s));
  Object o;
  o.Set("id", k.ID).Set("name", k.Name).Set("token_prefix", k.TokenPrefix);
  // plain_token sits between token_prefix and scopes, and only when PlainToken is set.
  if (k.PlainToken) o.Set("plain_token", *k.PlainToken);
  o.Set("scopes", Texts(k.Scopes))
      .Set("scopes_text", std::move(labels))
      .Set("is_active", k.IsActive)
      .Set("last_used_at", httpx::Timestamp(k.LastUsedAt))
      .Set("last_used_ip", Value(k.LastUsedIP));
  // created_by follows the same rule as channel_name: the key is absent unless loaded, and null
  // when the creator is missing. The nested User is told who the current caller is.
  if (k.CreatedByLoaded) {
    o.Set("created_by", k.CreatedByUser ? Value(User(*k.CreatedByUser, current)) : Value());
  }
  o.Set("created_at", httpx::Timestamp(k.CreatedAt)).Set("updated_at", httpx::Timestamp(k.UpdatedAt));
  return o;
}

Object Resources::IntegrationMe(const models::IntegrationKey& k) const {
  // The configuration is fetched on every call. The shared_ptr keeps that snapshot alive while
  // both fields are read.
  std::shared_ptr<const config::Config> cfg = config::Get();
  Object server;
  server.Set("public_url", cfg->Stream.PublicURL).Set("version", cfg->Version);
  Object o;
  o.Set("id", k.ID).Set("name", k.Name).Set("scopes", Texts(k.Scopes)).Set("server", std::move(server));
  return o;
}

// Measurements the host did not report are written as null; hostname, platform and counts are
// written as they stand. The order of the disks is whatever DisksObject produces.
Object Resources::ServerResources(const modules::server::ServerResourcesData& d) const {
  Object o;
  o.Set("hostname", d.Hostname)
      .Set("platform", d.Platform)
      .Set("cpu_percent", Value(d.CpuPercent))
      .Set("cpu_cores", d.CpuCores)
      .Set("load_average", List(d.LoadAverage.begin(), d.LoadAverage.end()))
      .Set("memory_total_bytes", Value(d.MemoryTotalBytes))
      .Set("memory_used_bytes", Value(d.MemoryUsedBytes))
      .Set("memory_percent", Value(d.MemoryPercent))
      .Set("disks", d.DisksObject())
      .Set("uptime_seconds", Value(d.UptimeSeconds))
      .Set("ffmpeg_processes", d.FfmpegProcesses);
  return o;
}

Object Resources::ServerUpdate(const models::ServerUpdate& u, const models::User* current) const {
  // The status is turned into an enum once, and that enum feeds both status_text and is_pending.
  // The tests show 0, 1 and an unknown 9 all reading Pending with is_pending true.
  enums::UpdateStatus status = u.StatusEnum();
  Object o;
  o.Set("id", u.ID)
      .Set("remote_id", u.RemoteID)
      .Set("version", u.Version)
      .Set("notes", Value(u.Notes))
      .Set("download_url", Value(u.DownloadURL))
      .Set("checksum", Value(u.Checksum))
      .Set("published_at", httpx::Timestamp(u.PublishedAt))
      .Set("status", u.Status)
      .Set("status_text", enums::Label(status))
      .Set("is_pending", status == enums::UpdateStatus::kPending);
  if (u.DecidedByLoaded) {
    o.Set("decided_by", u.DecidedByUser ? Value(User(*u.DecidedByUser, current)) : Value());
  }
  o.Set("decided_at", httpx::Timestamp(u.DecidedAt))
      .Set("applied_at", httpx::Timestamp(u.AppliedAt))
      .Set("log", Value(u.Log))
      .Set("created_at", httpx::Timestamp(u.CreatedAt))
      .Set("updated_at", httpx::Timestamp(u.UpdatedAt));
  return o;
}

// The stored Secret field is never written; only PlainSecret can appear.
Object Resources::WebhookEndpoint(const models::WebhookEndpoint& w, const models::User* current) const {
  Object o;
  o.Set("id", w.ID).Set("name", w.Name).Set("url", w.URL);
  // The signing secret leaves only through the answers that made it.
  if (w.PlainSecret) o.Set("plain_secret", *w.PlainSecret);
  o.Set("events", Texts(w.Events))
      .Set("is_active", w.IsActive)
      .Set("last_status", Value(w.LastStatus))
      .Set("last_called_at", httpx::Timestamp(w.LastCalledAt))
      .Set("last_error", Value(w.LastError))
      .Set("failures_count", w.FailuresCount);
  // Absent when not loaded, null when the creator is gone, otherwise the nested User seen from the
  // current caller.
  if (w.CreatedByLoaded) {
    o.Set("created_by", w.CreatedByUser ? Value(User(*w.CreatedByUser, current)) : Value());
  }
  o.Set("created_at", httpx::Timestamp(w.CreatedAt)).Set("updated_at", httpx::Timestamp(w.UpdatedAt));
  return o;
}

}  // namespace vekplane::http::resources
