/*
 * Stores and reads the server's periodic statistics samples in the `stats_samples` table. Each
 * sample is either global (no channel) or tied to one channel. Writes go through insertSample and
 * reads through readSamples, which turns each row into a StatsSample with statsSampleFromRow.
 * Every function runs its statement on the Q it is given and keeps no state, so the caller's
 * transaction decides whether a batch of inserts is stored together.
 */
#include "models/stats_sample.h"

#include "models/attrs.h"

namespace vekplane::models {
namespace {

// Runs the query and maps every row with statsSampleFromRow, keeping the order the SQL gives. A
// query error is returned before anything is mapped.
Result<std::vector<StatsSample>> readSamples(const Q& q, std::string_view sql,
                                             const dbx::Args& args) {
  VEK_TRY(std::vector<dbx::Row> rows, q.Rows(sql, args));
  std::vector<StatsSample> out;
  out.reserve(rows.size());
  for (const dbx::Row& r : rows) out.push_back(statsSampleFromRow(r));
  return out;
}

// Writes one sample and returns its new id. Timestamps are turned off, so only the listed columns
// are written and `sampled_at` is the only time on the row.
Result<int64_t> insertSample(const Q& q, const StatsSampleRow& s) {
  Attrs a;
  a.Set("channel_id", s.ChannelID)
      .Set("sampled_at", s.SampledAt)
      .Set("channels_online", s.ChannelsOnline)
      .Set("viewers", s.Viewers)
      .Set("ingress_kbps", s.IngressKbps)
      .Set("egress_kbps", s.EgressKbps)
      .Set("ingress_bytes", s.IngressBytes)
      .Set("egress_bytes", s.EgressBytes)
      .Set("cpu_percent", s.CpuPercent)
      .Set("memory_percent", s.MemoryPercent);
  return q.Insert("stats_samples", a, /*timestamps=*/false);
}

}  // namespace

// A `sampled_at` that cannot be read becomes the zero time rather than failing the whole row.
StatsSample statsSampleFromRow(const dbx::Row& r) {
  StatsSample s;
  s.ID = r.Int64("id");
  s.ChannelID = r.NullInt64("channel_id");
  s.ChannelsOnline = r.Int64("channels_online");
  s.Viewers = r.Int64("viewers");
  s.IngressKbps = r.Int64("ingress_kbps");
  s.EgressKbps = r.Int64("egress_kbps");
  s.IngressBytes = r.Int64("ingress_bytes");
  s.EgressBytes = r.Int64("egress_bytes");
  s.CpuPercent = r.Float("cpu_percent");
  s.MemoryPercent = r.Float("memory_percent");
  s.SampledAt = r.Time("sampled_at").value_or(Time());
  return s;
}

// The loop stops at the first failed insert, so later rows are never tried and earlier ones stay
// written. An empty span runs no statement and returns no error.
Error InsertStatsSamples(const Q& q, std::span<const StatsSampleRow> rows) {
  for (const StatsSampleRow& s : rows) VEK_RETURN_IF_ERROR(insertSample(q, s).error());
  return Error();
}

// Reads the row back by the id the insert returned, so the result shows what the database stored,
// including any conversions it made.
Result<std::optional<StatsSample>> CreateStatsSample(const Q& q, const StatsSampleRow& row) {
  VEK_TRY(int64_t id, insertSample(q, row));
  VEK_TRY(std::optional<dbx::Row> r, q.First("SELECT * FROM stats_samples WHERE id = ?", {id}));
  if (!r) return std::optional<StatsSample>();
  return std::optional<StatsSample>(statsSampleFromRow(*r));
}

Result<std::vector<StatsSample>> StatsSamplesSince(const Q& q, std::optional<int64_t> channelID,
                                                   Time since) {
  // A channel id of 0 is treated like an absent one and selects the global samples; for example, 0
  // and nullopt return the same list. Both queries are inclusive (`>=`) and sort oldest first.
  if (channelID && *channelID != 0) {
    return readSamples(q,
                       "SELECT * FROM stats_samples WHERE channel_id = ? AND sampled_at >= ? "
                       "ORDER BY sampled_at ASC",
                       {*channelID, since});
  }
  return readSamples(q,
                     "SELECT * FROM stats_samples WHERE channel_id IS NULL AND sampled_at >= ? "
                     "ORDER BY sampled_at ASC",
                     {since});
}

// COALESCE turns SUM over no matching rows into 0. If no row comes back at all, TrafficBytes keeps
// its 0 and 0 defaults. The sums are read as 64-bit values.
Result<TrafficBytes> GlobalTrafficSince(const Q& q, Time since) {
  VEK_TRY(std::optional<dbx::Row> r,
          q.First("SELECT COALESCE(SUM(ingress_bytes),0) AS ingress, "
                  "COALESCE(SUM(egress_bytes),0) AS egress FROM stats_samples "
                  "WHERE channel_id IS NULL AND sampled_at >= ?",
                  {since}));
  TrafficBytes t;
  if (r) {
    t.Ingress = r->Int64("ingress");
    t.Egress = r->Int64("egress");
  }
  return t;
}

// The comparison is strict and has no channel filter, so a sample taken exactly at `before` is
// kept, whether it is global or not.
Error DeleteStatsSamplesBefore(const Q& q, Time before) {
  return q.Exec("DELETE FROM stats_samples WHERE sampled_at < ?", {before}).error();
}

Result<int64_t> CountGlobalStatsSamples(const Q& q) {
  return q.Count("SELECT COUNT(*) FROM stats_samples WHERE channel_id IS NULL");
}

Result<int64_t> CountChannelStatsSamples(const Q& q, int64_t channelID) {
  return q.Count("SELECT COUNT(*) FROM stats_samples WHERE channel_id = ?", {channelID});
}

// Sorted by id rather than by `sampled_at`, so the result follows insertion order even when
// samples were stored out of time order.
Result<std::vector<StatsSample>> GlobalStatsSamples(const Q& q) {
  return readSamples(q, "SELECT * FROM stats_samples WHERE channel_id IS NULL ORDER BY id ASC", {});
}

}  // namespace vekplane::models
