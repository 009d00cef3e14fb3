/*
 * Builds the server status snapshot from the MediaMTX API: server info, the paths, RTSP sessions
 * used to spot loopback readers, and per-protocol sessions for egress bytes. Byte counters become
 * kbps by comparison with a sample that an earlier snapshot stored in the cache. Execute caches
 * each snapshot for the configured TTL and remembers the last good result. Within returns a cached
 * snapshot at once; otherwise it starts at most one background refresh, waits for it up to a
 * deadline, and falls back to the remembered status.
 */
#include "modules/stream/get_server_status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "cache/store.h"
#include "clock/clock.h"
#include "config/config.h"
#include "modules/stream/loose.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stream {

namespace {

constexpr std::string_view kStatusKey = "stream:status";
constexpr std::string_view kSampleKey = "stream:status:sample";
// After 300 s with no snapshot the sample expires, and the next snapshot reports every rate as 0.
constexpr auto kSampleTTL = std::chrono::seconds(300);
// A reading younger than this stays, so frequent snapshots average over at
// least this long.
constexpr double kSampleRefresh = 10;
// Floor on the interval: two snapshots 0.01 s apart are measured as 0.5 s, so they cannot divide
// by a tiny time and report huge rates.
constexpr double kMinElapsed = 0.5;

bool fromLoopback(const Map& entry) {
  const std::string addr = str(field(entry, "remoteAddr"));
  return addr.starts_with("127.0.0.1:") || addr.starts_with("[::1]:");
}

// The first of the keys that is present and not null.
const Value* firstOf(const Map& m, std::string_view a, std::string_view b) {
  const Value* v = field(m, a);
  if (v != nullptr && !v->is_null()) return v;
  v = field(m, b);
  if (v != nullptr && !v->is_null()) return v;
  return nullptr;
}

// Numbers are true when nonzero, and strings only when exactly "1" or "true". Null, lists and maps
// are false.
bool flag(const Value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Value::Kind::kBool:
      return *v->if_bool();
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
    case Value::Kind::kNumber:
      return num(v) != 0;
    case Value::Kind::kString:
      return *v->if_string() == "1" || *v->if_string() == "true";
    default:
      return false;
  }
}

struct Reading {
  int64_t in = 0;
  int64_t out = 0;
};

struct Sample {
  double at = 0;
  std::map<std::string, Reading, std::less<>> paths;
  int64_t ingress = 0;
  int64_t egress = 0;
};

// A missing or non-map sample gives at = 0, which snapshot treats as no previous sample. A path
// entry that is not a map reads as zero counters.
Sample readSample(cache::Store& cache) {
  Sample s;
  std::optional<Value> v = cache.Get(kSampleKey);
  const Map* m = v ? v->if_map() : nullptr;
  if (m == nullptr) return s;
  s.at = num(field(*m, "at"));
  s.ingress = wholeNum(field(*m, "ingress"));
  s.egress = wholeNum(field(*m, "egress"));
  if (const Value* paths = field(*m, "paths"); paths != nullptr && paths->is_map()) {
    for (const auto& [name, r] : *paths->if_map()) {
      const Map* rm = r.if_map();
      Reading reading;
      if (rm != nullptr) reading = Reading{wholeNum(field(*rm, "in")), wholeNum(field(*rm, "out"))};
      s.paths.emplace(name, reading);
    }
  }
  return s;
}

}  // namespace

// Example: 1,000,000 more bytes over 10 s is 8,000,000 bits / 10 / 1000 = 800 kbps. A counter that
// went down gives 0, as does a missing previous reading or interval.
int64_t kbps(int64_t current, std::optional<int64_t> previous, std::optional<double> elapsed) {
  if (!previous || !elapsed || *elapsed <= 0) return 0;
  if (current < *previous) return 0;
  // In double: the difference of two clamped counters may not fit int64.
  const double rate = (static_cast<double>(current) - static_cast<double>(*previous)) * 8 / *elapsed / 1000;
  const double r = std::round(rate);
  // 2^63 is the first double past the int64 range, so a rounded rate at or above it is clamped
  // rather than overflowing the cast.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

GetServerStatusQuery::GetServerStatusQuery(Module* m) : m_(m), refresh_(std::make_unique<Refresh>()) {}

// The thread is moved out under the lock and joined outside it, because the refresh thread takes
// the same mutex as it finishes and would block on a join held under it.
GetServerStatusQuery::~GetServerStatusQuery() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(refresh_->mu);
    t = std::move(refresh_->thread);
  }
  if (t.joinable()) t.join();
}

void GetServerStatusQuery::remember(const ServerStatusData& s) const {
  std::lock_guard<std::mutex> lock(refresh_->mu);
  refresh_->last = s;
}

Result<ServerStatusData> GetServerStatusQuery::Execute() const {
  int64_t ttl = config::Get()->Stream.Status.CacheTTL;
  // A zero or negative TTL is raised to 1 s, so calls within the same second still share one
  // snapshot.
  if (ttl <= 0) ttl = 1;
  Result<ServerStatusData> status = cache::Remember<ServerStatusData>(
      *m_->App->Cache, kStatusKey, std::chrono::seconds(ttl),
      [this]() -> Result<ServerStatusData> { return snapshot(); });
  // Only successful results update the fallback that Within returns.
  if (status.ok()) remember(*status);
  return status;
}

std::optional<ServerStatusData> GetServerStatusQuery::Within(std::chrono::milliseconds wait) const {
  ServerStatusData cached;
  // A cache hit is remembered too, so the fallback follows what callers last saw.
  if (m_->App->Cache->Get(kStatusKey, &cached)) {
    remember(cached);
    return cached;
  }
  Refresh& r = *refresh_;
  std::unique_lock<std::mutex> lock(r.mu);
  // Taken before any refresh starts, so the wait ends only when a refresh finishes after this call
  // began, including one that was already running.
  const uint64_t seen = r.finished;
  if (!r.running) {
    // A thread that has ended its refresh only has to return.
    if (r.thread.joinable()) r.thread.join();
    // running is set under the lock before the thread starts, so concurrent callers wait on this
    // refresh instead of starting their own.
    r.running = true;
    r.thread = std::thread([this, &r] {
      (void)Execute();
      std::lock_guard<std::mutex> done(r.mu);
      r.running = false;
      ++r.finished;
      r.done.notify_all();
    });
  }
  // On timeout this returns the last remembered status, which is empty before the first success.
  r.done.wait_for(lock, wait, [&] { return r.finished != seen; });
  return r.last;
}

Result<std::set<std::string, std::less<>>> GetServerStatusQuery::internalReaderIDs() const {
  VEK_TRY(std::vector<Map> sessions, m_->MediaMtx->ListRtspSessions());
  std::set<std::string, std::less<>> ids;
  for (const Map& s : sessions) {
    // snapshot skips path readers whose id appears in this set.
    if (fromLoopback(s)) ids.insert(str(field(s, "id")));
  }
  return ids;
}

int64_t GetServerStatusQuery::egressBytes() const {
  // Either field name is accepted; the first one present and non-null wins.
  auto sent = [](const Map& entry) { return wholeNum(firstOf(entry, "outboundBytes", "bytesSent")); };
  int64_t total = 0;
  // HLS sessions count in full, with no loopback filter, while the other protocols skip loopback
  // connections. A list that fails to load is skipped, so egress can come out low but never fails
  // the snapshot.
  if (Result<std::vector<Map>> hls = m_->MediaMtx->ListHlsSessions(); hls.ok()) {
    for (const Map& s : *hls) total = addCounter(total, sent(s));
  }
  const services::MediaMtxClient& api = *m_->MediaMtx;
  for (Result<std::vector<Map>> (services::MediaMtxClient::*list)() const :
       {&services::MediaMtxClient::ListRtspSessions, &services::MediaMtxClient::ListRtmpConns,
        &services::MediaMtxClient::ListSrtConns, &services::MediaMtxClient::ListWebRtcSessions}) {
    Result<std::vector<Map>> entries = (api.*list)();
    if (!entries.ok()) continue;
    for (const Map& e : *entries) {
      if (!fromLoopback(e)) total = addCounter(total, sent(e));
    }
  }
  return total;
}

// Failing to load info, the paths or the RTSP sessions yields a status marked unreachable with the
// error text, not an error result. Egress has no failure case.
ServerStatusData GetServerStatusQuery::snapshot() const {
  auto unreachable = [](const Error& err) {
    ServerStatusData s;
    s.Error = err.Message();
    return s;
  };
  Result<Map> info = m_->MediaMtx->Info();
  if (!info.ok()) return unreachable(info.error());
  Result<std::vector<Map>> paths = m_->MediaMtx->ListPaths();
  if (!paths.ok()) return unreachable(paths.error());
  Result<std::set<std::string, std::less<>>> internal = internalReaderIDs();
  if (!internal.ok()) return unreachable(internal.error());
  const int64_t egress = egressBytes();

  cache::Store& cache = *m_->App->Cache;
  const Sample previous = readSample(cache);
  const Time nowTime = clock::Now();
  // Kept with a fractional part, so intervals shorter than a second are measured.
  const double now = static_cast<double>(nowTime.Unix()) + nowTime.Nanosecond() / 1e9;
  std::optional<double> elapsed;
  // With no stored sample, elapsed stays empty and every rate in this snapshot is 0.
  if (previous.at > 0) elapsed = std::max(kMinElapsed, now - previous.at);

  const std::string ingestPrefix = config::Get()->Stream.MediaMtx.PathPrefix + "/";
  // An ingest path is the prefix followed by a name with no underscore, so derived paths such as a
  // _wm output stay out of IngressBytes. With prefix live, live/news counts and live/news_wm does
  // not.
  auto isIngest = [&ingestPrefix](std::string_view name) {
    return name.starts_with(ingestPrefix) && name.substr(ingestPrefix.size()).find('_') == std::string_view::npos;
  };

  ServerStatusData s;
  s.Reachable = true;
  Map readings;
  for (const Map& item : *paths) {
    PathStatusData p;
    p.Name = str(field(item, "name"));
    p.InboundBytes = wholeNum(firstOf(item, "inboundBytes", "bytesReceived"));
    p.OutboundBytes = wholeNum(firstOf(item, "outboundBytes", "bytesSent"));
    if (isIngest(p.Name)) s.IngressBytes = addCounter(s.IngressBytes, p.InboundBytes);

    if (const Value* readers = field(item, "readers"); readers != nullptr && readers->is_list()) {
      for (const Value& r : *readers->if_list()) {
        const Map* rm = r.if_map();
        if (rm == nullptr) continue;
        // Loopback RTSP readers and HLS sessions are not counted as readers.
        if (internal->contains(str(field(*rm, "id")))) continue;
        if (str(field(*rm, "type")) == "hlsSession") continue;
        ++p.Readers;
      }
    }

    p.Available = flag(firstOf(item, "available", "ready"));
    // A path is online only when it is also available. ready stands in for both flags when they
    // are absent.
    p.Online = flag(firstOf(item, "online", "ready")) && p.Available;
    if (const Value* since = firstOf(item, "onlineTime", "readyTime")) p.OnlineSince = str(since);
    if (const Value* source = field(item, "source"); source != nullptr && source->is_map()) {
      p.SourceType = str(source->Find("type"));
    }
    if (const Value* tracks = field(item, "tracks"); tracks != nullptr && tracks->is_list()) {
      for (const Value& t : *tracks->if_list()) {
        // A track may be a map with a codec field or a plain string; an empty codec is dropped.
        std::string codec = t.is_map() ? str(t.Find("codec")) : str(&t);
        if (!codec.empty()) p.Tracks.push_back(std::move(codec));
      }
    }

    // A path missing from the previous sample has no previous reading, so its rates are 0 this
    // time.
    std::optional<int64_t> prevIn, prevOut;
    if (auto it = previous.paths.find(p.Name); it != previous.paths.end()) {
      prevIn = it->second.in;
      prevOut = it->second.out;
    }
    p.InboundKbps = kbps(p.InboundBytes, prevIn, elapsed);
    p.OutboundKbps = kbps(p.OutboundBytes, prevOut, elapsed);

    readings.insert_or_assign(p.Name, Value(Map{{"in", Value(p.InboundBytes)}, {"out", Value(p.OutboundBytes)}}));
    // PathOrder follows the API's order. A repeated name overwrites its entry without taking a
    // second position.
    if (!s.Paths.contains(p.Name)) s.PathOrder.push_back(p.Name);
    s.Paths.insert_or_assign(p.Name, std::move(p));
  }
  s.EgressBytes = egress;
  if (previous.at > 0) {
    s.IngressKbps = kbps(s.IngressBytes, previous.ingress, elapsed);
    s.EgressKbps = kbps(s.EgressBytes, previous.egress, elapsed);
  }

  // The sample is replaced only when it is missing or at least 10 s old. With a sample at 0 s,
  // snapshots at 1 to 9 s all measure from it, and the one at 10 s rewrites it; frequent snapshots
  // therefore average over 10 s or more.
  if (!elapsed || *elapsed >= kSampleRefresh) {
    Object sample = Obj({"at", now, "paths", std::move(readings), "ingress", s.IngressBytes, "egress", s.EgressBytes});
    (void)cache.Put(kSampleKey, Value(std::move(sample)), kSampleTTL);
  }

  // A missing version field leaves Version empty.
  if (const Value* version = field(*info, "version")) s.Version = str(version);
  return s;
}

}  // namespace vekplane::modules::stream
