/*
 * Fakes the MediaMTX HTTP API for tests: path configuration, paginated lists, the recordings
 * listing and bearer-protected HLS files, all served by one httpd server. Serve is the single
 * entry point. When control is enabled it answers /_control requests apart from everything else.
 * It logs every other request, applies the longest matching injected fault, and then hands the
 * request to ServeHLS or to Route. All state sits behind mu_, and the condition variable released_
 * wakes stalled requests and paced HLS writes when faults are cleared or the fake is destroyed.
 * The mode decides whether config writes are stored verbatim or validated and normalised, and
 * whether defaults are shown.
 */
#include "fakes/mediamtx/fake_mediamtx.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/json_read.h"
#include "base/text.h"
#include "base/time.h"
#include "base/values.h"
#include "httpd/request.h"
#include "httpx/json.h"

namespace vekplane::fakes {

namespace {

// Route matches this exactly, and before the prefix below, so a GET of the list never reaches the
// op/name split.
constexpr std::string_view kConfigList = "/v3/config/paths/list";
constexpr std::string_view kConfigPrefix = "/v3/config/paths/";

// The keys of a path configuration MediaMTX knows (its published PathConf).
const std::set<std::string, std::less<>>& KnownKeys() {
  // ConfigWrite uses this outside echo mode. Any key not in the set rejects the whole write with
  // an unknown-field error, even when the other keys are fine.
  static const std::set<std::string, std::less<>> keys = {
    "alwaysAvailable", "alwaysAvailableFile", "alwaysAvailableTracks", "disablePublisherOverride",
    "fallback", "forward", "maxReaders", "moqTransport", "mpegtsUDPReadBufferSize", "name",
    "overridePublisher", "playback", "publishIPs", "publishPass", "publishUser", "readIPs",
    "readPass", "readUser", "record", "recordDeleteAfter", "recordFormat", "recordMaxPartSize",
    "recordPartDuration", "recordPath", "recordSegmentDuration", "rpiCameraAWB",
    "rpiCameraAWBGains", "rpiCameraAfMode", "rpiCameraAfRange", "rpiCameraAfSpeed",
    "rpiCameraAfWindow", "rpiCameraBitrate", "rpiCameraBrightness", "rpiCameraCamID",
    "rpiCameraCodec", "rpiCameraContrast", "rpiCameraDenoise", "rpiCameraEV", "rpiCameraExposure",
    "rpiCameraFPS", "rpiCameraFlickerPeriod", "rpiCameraGain", "rpiCameraH264Level",
    "rpiCameraH264Profile", "rpiCameraHDR", "rpiCameraHFlip", "rpiCameraHardwareH264Level",
    "rpiCameraHardwareH264Profile", "rpiCameraHeight", "rpiCameraIDRPeriod",
    "rpiCameraJPEGQuality", "rpiCameraLensPosition", "rpiCameraLevel", "rpiCameraMJPEGQuality",
    "rpiCameraMetering", "rpiCameraMode", "rpiCameraProfile", "rpiCameraROI",
    "rpiCameraSaturation", "rpiCameraSecondary", "rpiCameraSharpness", "rpiCameraShutter",
    "rpiCameraSoftwareH264Level", "rpiCameraSoftwareH264Profile", "rpiCameraTextOverlay",
    "rpiCameraTextOverlayEnable", "rpiCameraTuningFile", "rpiCameraVFlip", "rpiCameraWidth",
    "rtpSDP", "rtpUDPReadBufferSize", "rtspAnyPort", "rtspDemuxMpegts", "rtspRangeStart",
    "rtspRangeType", "rtspScale", "rtspTransport", "rtspUDPReadBufferSize",
    "rtspUDPSourcePortRange", "runOnAvailable", "runOnAvailableRestart", "runOnDemand",
    "runOnDemandCloseAfter", "runOnDemandRestart", "runOnDemandStartTimeout", "runOnInit",
    "runOnInitRestart", "runOnNotReady", "runOnOffline", "runOnOnline", "runOnOnlineRestart",
    "runOnRead", "runOnReadRestart", "runOnReady", "runOnReadyRestart",
    "runOnRecordSegmentComplete", "runOnRecordSegmentCreate", "runOnUnDemand", "runOnUnavailable",
    "runOnUnread", "source", "sourceAnyPortEnable", "sourceFingerprint", "sourceOnDemand",
    "sourceOnDemandCloseAfter", "sourceOnDemandStartTimeout", "sourceProtocol", "sourceRedirect",
    "srtPublishPassphrase", "srtReadPassphrase", "useAbsoluteTimestamp", "whepBearerToken",
    "whepHandshakeTimeout", "whepSTUNGatherTimeout", "whepTrackGatherTimeout",
  };
  return keys;
}

// The keys that hold durations.
const std::set<std::string, std::less<>>& DurationKeys() {
  // These values must be duration strings. ConfigWrite parses them and stores them again in
  // MediaMTX's written form.
  static const std::set<std::string, std::less<>> keys = {
      "recordDeleteAfter",       "recordPartDuration",         "recordSegmentDuration",
      "runOnDemandCloseAfter",   "runOnDemandStartTimeout",    "sourceOnDemandCloseAfter",
      "sourceOnDemandStartTimeout", "whepHandshakeTimeout",    "whepSTUNGatherTimeout",
      "whepTrackGatherTimeout",
  };
  return keys;
}

// MediaMTX's defaults for the keys the system writes.
const Map& Defaults() {
  // In validating mode, each stored config starts from these values. In kLikeMediaMtx mode, each
  // shown config starts from them too. Stored keys always override them.
  static const Map defaults = {
      {"source", Value("publisher")}, {"sourceOnDemand", Value(false)},   {"runOnInit", Value("")},
      {"runOnInitRestart", Value(false)}, {"runOnOnline", Value("")},      {"runOnOnlineRestart", Value(false)},
      {"record", Value(false)},       {"recordDeleteAfter", Value("1d")},
  };
  return defaults;
}

// Only these keys are type-checked. Every other known key accepts any JSON type.
const std::set<std::string, std::less<>> kBoolKeys = {"sourceOnDemand", "runOnInitRestart",
                                                      "runOnOnlineRestart", "record"};
// Because "source" must be a string, the KnownSource check in ConfigWrite can dereference
// if_string without a null test.
const std::set<std::string, std::less<>> kTextKeys = {"source", "runOnInit", "runOnOnline"};

// Source values MediaMTX accepts: exact words and URL prefixes, compared
// case-sensitively.
bool KnownSource(const std::string& s) {
  if (s == "publisher" || s == "redirect" || s == "rpiCamera") return true;
  static const char* const kPrefixes[] = {
      "rtsp://", "rtsps://", "rtmp://", "rtmps://", "http://", "https://", "udp://", "udp+mpegts://",
      "udp+rtp://", "unix+mpegts://", "unix+rtp://", "srt://", "whep://", "wheps://",
  };
  for (const char* p : kPrefixes) {
    if (s.starts_with(p) && s.size() > std::string_view(p).size()) return true;
  }
  return false;
}

// Reads a duration in Go's notation with days added ("1d2h", "90s", "1.5h",
// "500ms"); nullopt when it is not one.
std::optional<int64_t> ParseDurationNs(std::string_view s) {
  // This is the only unitless value accepted. "90" fails later because an empty unit matches no
  // branch.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // One leading sign is allowed; a lone "-" fails at the next check.
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    Result<double> num = base::ParseFloat(s.substr(0, i));
    if (!num.ok()) return std::nullopt;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit == "d") scale = 86400e9;
    else return std::nullopt;
    total += *num * scale;
  }
  // Totals above roughly the int64 maximum (about 9.22e18) are refused before conversion. The sign
  // is applied afterwards, so negative values share the same bound.
  if (total > 9.2e18) return std::nullopt;
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return neg ? -ns : ns;
}

// Go's time.Duration.String.
std::string GoDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  // Adding the unit before printing pads the remainder with leading zeros. For example, v=1005000
  // and unit=1e6 gives rest 5000, then "1005000", then "005000", trimmed to "005", so the result
  // is "1.005".
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "\u00b5s";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are printed whenever hours are, so exactly one hour comes out as "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fraction(u, 1000000000) + "s";
}

// How MediaMTX writes a duration back: whole days as "Nd", the rest as Go
// writes it ("72h" is "3d", "25h" is "1d1h0m0s", "1h" is "1h0m0s").
std::string MediaMtxDuration(int64_t ns) {
  constexpr int64_t kDay = 86400000000000LL;
  if (ns >= kDay) {
    std::string out = std::to_string(ns / kDay) + "d";
    if (ns % kDay != 0) out += GoDuration(ns % kDay);
    return out;
  }
  // Sub-day and negative values go straight to GoDuration, so -48h stays "-48h0m0s" instead of
  // becoming days.
  return GoDuration(ns);
}

// Every error reply shares this shape: "status" set to "error" and the message under "error".
std::string ErrorBody(std::string_view message) {
  return httpx::Encode(Obj({"status", "error", "error", std::string(message)}), httpx::PlainEscaping);
}

const std::string kOK = R"({"status":"ok"})";
const std::string kControlPrefix = "/_control";

// Only the textual forms "127.x" and bracketed "[::1]:port" count. Any other address text,
// including other IPv6 spellings, is refused.
bool LoopbackPeer(std::string_view remote) {
  return remote.starts_with("127.") || remote.starts_with("[::1]:");
}

// Closes the connection of a request from under the server, so the client
// sees it end without an answer. The socket is found by its two ports.
void DropConnection(const httpd::Request& r) {
  auto port_of = [](const std::string& addr) {
    // Taking the last colon lets "[::1]:5000" yield 5000. Text without a colon yields -1.
    size_t colon = addr.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(addr.c_str() + colon + 1);
  };
  int local = port_of(r.LocalAddr), remote = port_of(r.RemoteAddr);
  auto port_from = [](const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port));
    if (ss.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port));
    return -1;
  };
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    // The entries "." and ".." parse as 0 and are skipped along with 0–2. The directory's own
    // descriptor is skipped too.
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    // Non-sockets and unconnected sockets fail one of these calls and are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (port_from(a) == local && port_from(b) == remote) {
      shutdown(fd, SHUT_RDWR);
      // Only the first socket whose local and peer ports both match is shut down.
      break;
    }
  }
  closedir(dir);
}

// Paths of the control API and the playback server; the rest is HLS.
bool IsHLS(std::string_view path) {
  return !path.starts_with("/v3/") && path != "/list" && path != "/get";
}

// This matches on whole segments. "/v3/paths" is under "/v3/paths" and under "/v3/paths/list", but
// "/v3/pathsx" is not under "/v3/paths".
bool Under(std::string_view path, std::string_view route) {
  return path == route || (path.starts_with(route) && path.size() > route.size() && path[route.size()] == '/');
}

}  // namespace

// This builds the server without listening; the other constructors choose the address. The default
// info reports the start time as the Unix epoch.
FakeMediaMtx::FakeMediaMtx(int) {
  info_ = Map{{"version", Value("v0.0.0-fake")}, {"started", Value(base::FormatRFC3339Nano(Time::FromUnix(0)))}};
  server_ = std::make_unique<httpd::Server>(httpd::ServerOptions{},
                                            [this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); });
}

// The process aborts on a listen failure because a constructor cannot return the error; Start
// returns it instead.
FakeMediaMtx::FakeMediaMtx() : FakeMediaMtx(0) {
  if (Error err = server_->Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "FakeMediaMtx: %s\n", err.Message().c_str());
    std::abort();
  }
}

Result<std::unique_ptr<FakeMediaMtx>> FakeMediaMtx::Start(std::string_view addr) {
  std::unique_ptr<FakeMediaMtx> fake(new FakeMediaMtx(0));
  if (Error err = fake->server_->Listen(addr)) return err;
  return fake;
}

// closing_ is set and waiters are woken first, so stalls and paced HLS writes return early.
// Otherwise Shutdown could sit out a whole stall delay. Resetting server_ here stops handlers
// before the members they use are destroyed.
FakeMediaMtx::~FakeMediaMtx() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
  (void)server_->Shutdown(std::chrono::seconds(1));  // a destructor has no caller to tell
  server_.reset();
}

std::string FakeMediaMtx::URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
int FakeMediaMtx::Port() const { return server_->Port(); }
void FakeMediaMtx::Wait() { server_->Wait(); }

void FakeMediaMtx::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

void FakeMediaMtx::EnableControl() {
  std::lock_guard<std::mutex> lock(mu_);
  control_ = true;
}

// Faults are keyed by route, so a later fault on the same route replaces the earlier one. Every
// request under the route gets this status and body unchanged.
void FakeMediaMtx::Answer(std::string route, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[std::move(route)] = Fault{Fault::Kind::kAnswer, status, std::move(body), {}, 0};
}

void FakeMediaMtx::Fail(std::string route, int status, std::string message) {
  Answer(std::move(route), status, ErrorBody(message));
}

// The request is held for up to the delay and then handled normally. ClearFaults or destruction
// ends the wait early.
void FakeMediaMtx::Stall(std::string route, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[std::move(route)] = Fault{Fault::Kind::kStall, 0, "", delay, 0};
}

void FakeMediaMtx::Drop(std::string route) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[std::move(route)] = Fault{Fault::Kind::kDrop, 0, "", {}, 0};
}

// The reply declares its full Content-Length but sends only half the body.
void FakeMediaMtx::Cut(std::string route) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[std::move(route)] = Fault{Fault::Kind::kCut, 0, "", {}, 0};
}

// Only the given list page fails, and page 0 also matches requests with no page parameter. Other
// pages are served normally.
void FakeMediaMtx::FailPage(std::string route, int page, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[std::move(route)] = Fault{Fault::Kind::kFailPage, status, ErrorBody("fault injected"), {}, page};
}

void FakeMediaMtx::ClearFaults() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    // A stall already waiting holds its own copy of the fault, so the epoch bump is how it learns
    // it was released. Notifying after unlocking lets the woken waiter take mu_ at once.
    ++fault_epoch_;
  }
  released_.notify_all();
}

// This bypasses ConfigWrite's validation. In kLikeMediaMtx mode, Shown still adds defaults and the
// name when the path is served.
void FakeMediaMtx::SetPath(std::string name, Map config) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_[std::move(name)] = std::move(config);
}

// This returns the map exactly as stored, with no defaults and no name key.
std::optional<Map> FakeMediaMtx::Path(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = paths_.find(std::string(name));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Map> FakeMediaMtx::Paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_;
}

// Route serves these items only for routes that start with "/v3/" and end with "/list", such as
// "/v3/paths/list".
void FakeMediaMtx::SetItems(std::string list_route, vekplane::List items) {
  std::lock_guard<std::mutex> lock(mu_);
  lists_[std::move(list_route)] = std::move(items);
}

void FakeMediaMtx::SetInfo(Map info) {
  std::lock_guard<std::mutex> lock(mu_);
  info_ = std::move(info);
}

// The path is the value of the "path" query parameter on /list.
void FakeMediaMtx::SetRecordings(std::string path, vekplane::List elements) {
  std::lock_guard<std::mutex> lock(mu_);
  recordings_[std::move(path)] = std::move(elements);
}

std::vector<LoggedRequest> FakeMediaMtx::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// Because matching is by whole segments, "/v3/config" collects every config request.
std::vector<LoggedRequest> FakeMediaMtx::RequestsTo(std::string_view route) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LoggedRequest> out;
  for (const LoggedRequest& r : log_) {
    if (Under(r.path, route)) out.push_back(r);
  }
  return out;
}

void FakeMediaMtx::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

// The caller must hold mu_. The longest matching route wins: with faults on "/v3" and
// "/v3/config", the path "/v3/config/paths/get/a" takes the second. A copy is returned so the
// fault outlives the lock.
std::optional<FakeMediaMtx::Fault> FakeMediaMtx::FaultFor(std::string_view path) const {
  const Fault* best = nullptr;
  size_t best_len = 0;
  for (const auto& [route, fault] : faults_) {
    if (Under(path, route) && route.size() >= best_len) {
      best = &fault;
      best_len = route.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void FakeMediaMtx::Serve(httpd::ResponseWriter& w, httpd::Request& r) {
  // The body is read up to 16 MiB. A failed read is treated as an empty body rather than an error.
  Result<std::string> read = httpd::ReadAll(*r.Body, 16 << 20);
  std::string body = read.ok() ? *read : "";
  auto send = [&](const Reply& reply) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  };
  std::optional<Fault> fault;
  uint64_t epoch;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Control requests stay out of the log and clear of faults: a test that
    // cut the API off must still be able to restore it.
    if (control_ && Under(r.Path, kControlPrefix)) {
      lock.unlock();
      send(Control(r, body));
      return;
    }
    // The request is logged before faults apply, so faulted requests still show up in Requests.
    log_.push_back(LoggedRequest{r.Method, r.RequestURI, r.Path, r.RawQuery, r.Header, body});
    fault = FaultFor(r.Path);
    // The epoch is remembered so a stall can tell whether ClearFaults ran after this point.
    epoch = fault_epoch_;
  }
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::kAnswer:
        send(Reply{fault->status, fault->body});
        return;
      case Fault::Kind::kDrop:
        DropConnection(r);
        return;
      case Fault::Kind::kStall: {
        std::unique_lock<std::mutex> lock(mu_);
        // The wait ends on timeout, on destruction or on a cleared fault. In every case the
        // request then falls through to normal handling.
        released_.wait_for(lock, fault->delay, [&] { return closing_ || fault_epoch_ != epoch; });
        break;
      }
      case Fault::Kind::kCut: {
        Reply reply = Route(r, body);
        // The declared length always exceeds what is sent. A 10-byte body is declared as 10 and
        // cut to 5; an empty body is declared as 2 and sends nothing.
        size_t declared = std::max<size_t>(reply.body.size(), 2);
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        w.Header().Set("Content-Length", std::to_string(declared));
        w.WriteHeader(reply.status);
        (void)w.Write(std::string_view(reply.body).substr(0, declared / 2));
        (void)w.Flush();
        return;
      }
      case Fault::Kind::kFailPage: {
        base::Values q = r.Query();
        // The page is compared as text, so "page=01" does not match page 1.
        if (q.Get("page") == std::to_string(fault->page) ||
            (fault->page == 0 && !q.Has("page"))) {
          send(Reply{fault->status, fault->body});
          return;
        }
        break;
      }
    }
  }
  // HLS is checked after faults, so injected faults reach HLS paths too.
  if (IsHLS(r.Path)) {
    ServeHLS(w, r);
    return;
  }
  send(Route(r, body));
}

void FakeMediaMtx::SetHLSSecret(std::string secret) {
  std::lock_guard<std::mutex> lock(mu_);
  hls_secret_ = std::move(secret);
}

void FakeMediaMtx::SetHLSFile(std::string path, std::vector<std::string> chunks,
                              std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mu_);
  hls_files_[std::move(path)] = HLSFile{std::move(chunks), gap};
}

// Any .m3u8 path without a registered file gets this: three 2-second segments named seg0.ts to
// seg2.ts.
const std::string& FakeMediaMtx::CannedPlaylist() {
  static const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXTINF:2.000,\nseg0.ts\n#EXTINF:2.000,\nseg1.ts\n#EXTINF:2.000,\nseg2.ts\n";
  return playlist;
}

const std::string& FakeMediaMtx::CannedSegment() {
  // Four null packets: sync byte, PID 0x1FFF, payload only, stuffing.
  static const std::string segment = [] {
    std::string packet(188, '\xff');
    packet[0] = '\x47';
    packet[1] = '\x1f';
    packet[2] = '\xff';
    packet[3] = '\x10';
    std::string s;
    for (int i = 0; i < 4; ++i) s += packet;
    return s;
  }();
  return segment;
}

// CORS headers are set on every reply, errors included. Authorization is checked before lookup, so
// an unauthorised client gets 401 even for unknown paths.
void FakeMediaMtx::ServeHLS(httpd::ResponseWriter& w, const httpd::Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Credentials", "true");
  auto plain = [&](int status, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(text);
  };
  if (r.Method != "GET" && r.Method != "HEAD") return plain(405, "method not allowed\n");
  HLSFile file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string auth(r.Header.Get("Authorization"));
    // While no secret is set, every HLS request is refused.
    if (!hls_secret_ || auth != "Bearer " + *hls_secret_) return plain(401, "unauthorized\n");
    if (auto it = hls_files_.find(r.Path); it != hls_files_.end()) {
      // The file is copied under the lock so the chunks can be written without holding mu_.
      file = it->second;
    } else if (r.Path.ends_with(".m3u8")) {
      file.chunks = {CannedPlaylist()};
    } else if (r.Path.ends_with(".ts")) {
      file.chunks = {CannedSegment()};
    } else {
      return plain(404, "not found\n");
    }
  }
  // The content type follows the extension, for registered files as well as canned ones.
  std::string_view type = r.Path.ends_with(".m3u8") ? "application/vnd.apple.mpegurl"
                          : r.Path.ends_with(".ts") ? "video/mp2t"
                          : r.Path.ends_with(".mp4") ? "video/mp4"
                                                     : "application/octet-stream";
  w.Header().Set("Content-Type", type);
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  for (size_t i = 0; i < file.chunks.size(); ++i) {
    if (i > 0 && file.gap.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      // A true result means the fake is closing, so the remaining chunks are abandoned.
      if (released_.wait_for(lock, file.gap, [&] { return closing_; })) return;
    }
    (void)w.Write(file.chunks[i]);
    // Multi-chunk files are flushed after each chunk so the gaps are visible to the client. A
    // failed flush stops the writing.
    if (file.chunks.size() > 1 && w.Flush()) return;
  }
}

FakeMediaMtx::Reply FakeMediaMtx::Route(const httpd::Request& r, const std::string& body) {
  const std::string& path = r.Path;
  const std::string& m = r.Method;
  if (m == "GET" && path == "/v3/info") {
    std::lock_guard<std::mutex> lock(mu_);
    return Reply{200, httpx::Encode(info_, httpx::PlainEscaping)};
  }
  if (m == "GET" && path == "/list") return Recordings(r);
  if (m == "GET" && path == kConfigList) {
    // Only the asked page is built: listing thousands of paths page by page
    // must not cost pages x paths.
    std::lock_guard<std::mutex> lock(mu_);
    // mu_ stays held across List, so the slice function reads paths_ under the lock.
    return List(r, static_cast<int64_t>(paths_.size()), [this](int64_t begin, int64_t end) {
      vekplane::List slice;
      auto it = paths_.begin();
      std::advance(it, begin);
      for (int64_t i = begin; i < end; ++i, ++it) slice.push_back(Shown(it->first, it->second));
      return slice;
    });
  }
  if (path.starts_with(kConfigPrefix)) {
    // "/v3/config/paths/get/cam/1" splits into op "get" and name "cam/1", so names may contain
    // slashes.
    std::string rest = path.substr(kConfigPrefix.size());
    size_t slash = rest.find('/');
    std::string op = rest.substr(0, slash);
    std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    bool method_ok = (op == "get" && m == "GET") || ((op == "add" || op == "replace") && m == "POST") ||
                     (op == "delete" && m == "DELETE");
    // A wrong op or method is not rejected here. It falls through to the list check below and
    // normally ends in 404.
    if (method_ok) {
      if (name.empty()) return Reply{400, ErrorBody("invalid path name")};
      if (op == "get") {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = paths_.find(name);
        if (it == paths_.end()) return Reply{404, ErrorBody("path not found")};
        return Reply{200, httpx::Encode(Shown(name, it->second), httpx::PlainEscaping)};
      }
      if (op == "delete") {
        std::lock_guard<std::mutex> lock(mu_);
        if (paths_.erase(name) == 0) return Reply{404, ErrorBody("path not found")};
        return Reply{200, kOK};
      }
      // No lock is held here because ConfigWrite takes mu_ itself.
      return ConfigWrite(op, name, body);
    }
  }
  if (m == "GET" && path.starts_with("/v3/") && path.ends_with("/list")) {
    std::vector<Value> items;
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      static const std::set<std::string, std::less<>> kLists = {
          "/v3/paths/list",     "/v3/rtsp/sessions/list",   "/v3/hls/sessions/list",
          "/v3/srt/conns/list", "/v3/webrtc/sessions/list", "/v3/rtmp/conns/list"};
      // The six built-in routes answer empty lists until items are set. SetItems can make any
      // other /v3/.../list route answer.
      known = kLists.contains(path) || lists_.contains(path);
      // The items are copied so paging runs without holding mu_.
      if (auto it = lists_.find(path); it != lists_.end()) items = it->second;
    }
    if (known) {
      return List(r, static_cast<int64_t>(items.size()), [&items](int64_t begin, int64_t end) {
        return vekplane::List(items.begin() + begin, items.begin() + end);
      });
    }
  }
  return Reply{404, ErrorBody("not found")};
}

FakeMediaMtx::Reply FakeMediaMtx::Control(const httpd::Request& r, const std::string& body) {
  // The peer check comes first, so a non-loopback caller gets 403 even on unknown routes.
  if (!LoopbackPeer(r.RemoteAddr)) return Reply{403, ErrorBody("control routes answer loopback peers only")};
  const std::string& m = r.Method;
  std::string rest = r.Path.substr(kControlPrefix.size());
  if (m == "GET" && rest == "/paths") {
    Map out;
    // Paths() takes mu_ itself. Serve calls Control only after unlocking, so this cannot deadlock.
    for (const auto& [name, config] : Paths()) out[name] = config;
    return Reply{200, httpx::Encode(Value(std::move(out)), httpx::PlainEscaping)};
  }
  if (m == "DELETE" && rest == "/faults") {
    ClearFaults();
    return Reply{200, kOK};
  }
  // The length checks demand a non-empty tail: "/list/" is 6 characters and "/recordings/" is 12.
  const bool list = m == "PUT" && rest.starts_with("/list/") && rest.size() > 6;
  const bool recordings = m == "PUT" && rest.starts_with("/recordings/") && rest.size() > 12;
  const bool info = m == "PUT" && rest == "/info";
  const bool fault = m == "POST" && rest == "/fault";
  if (!list && !recordings && !info && !fault) return Reply{404, ErrorBody("no such control route")};
  Result<Value> parsed = base::ReadJSON(body);
  if (!parsed.ok()) return Reply{400, ErrorBody("invalid JSON")};
  auto tail = [&](std::string_view head) { return rest.substr(head.size()); };
  if (list) {
    if (!parsed->is_list()) return Reply{400, ErrorBody("the items must be an array")};
    // For example, "/list/rtsp/sessions" registers "/v3/rtsp/sessions/list".
    SetItems("/v3/" + tail("/list/") + "/list", *parsed->if_list());
    return Reply{200, kOK};
  }
  if (recordings) {
    if (!parsed->is_list()) return Reply{400, ErrorBody("the recordings must be an array")};
    SetRecordings(tail("/recordings/"), *parsed->if_list());
    return Reply{200, kOK};
  }
  if (info) {
    if (!parsed->is_map()) return Reply{400, ErrorBody("the info must be an object")};
    SetInfo(*parsed->if_map());
    return Reply{200, kOK};
  }
  {
    auto text_of = [&](std::string_view key) {
      const Value* v = parsed->Find(key);
      return (v && v->is_string()) ? *v->if_string() : std::string();
    };
    // Doubles are truncated. A missing or non-numeric value gives the fallback, so status defaults
    // to 500 and a stall lasts 30 s.
    auto int_of = [&](std::string_view key, int64_t fallback) {
      const Value* v = parsed->Find(key);
      if (v && v->is_int()) return *v->if_int();
      if (v && v->is_double()) return static_cast<int64_t>(*v->if_double());
      return fallback;
    };
    std::string prefix = text_of("prefix"), kind = text_of("kind");
    if (!prefix.starts_with("/")) return Reply{400, ErrorBody("the prefix must begin with /")};
    // Refusing faults on control routes keeps the route that clears faults reachable.
    if (Under(prefix, kControlPrefix)) return Reply{400, ErrorBody("the control routes take no faults")};
    int status = static_cast<int>(int_of("status", 500));
    if (kind == "answer") {
      Answer(prefix, status, text_of("body"));
    } else if (kind == "fail") {
      std::string message = text_of("message");
      Fail(prefix, status, message.empty() ? "fault injected" : message);
    } else if (kind == "stall") {
      Stall(prefix, std::chrono::milliseconds(int_of("delay_ms", 30000)));
    } else if (kind == "drop") {
      Drop(prefix);
    } else if (kind == "cut") {
      Cut(prefix);
    } else {
      return Reply{400, ErrorBody("unknown fault kind " + base::Quote(kind))};
    }
    return Reply{200, kOK};
  }
}

// For example, 250 items at 100 per page give 3 pages, and page 2 yields items 200–249. A page
// past the end yields no items but still reports both counts. Zero items gives 0 pages.
FakeMediaMtx::Reply FakeMediaMtx::List(
    const httpd::Request& r, int64_t count,
    const std::function<vekplane::List(int64_t begin, int64_t end)>& slice_of) {
  base::Values q = r.Query();
  int64_t per_page = 100, page = 0;
  if (q.Has("itemsPerPage")) {
    Result<int64_t> n = base::ParseInt(q.Get("itemsPerPage"));
    if (!n.ok() || *n <= 0) return Reply{400, ErrorBody("invalid itemsPerPage")};
    per_page = *n;
  }
  if (q.Has("page")) {
    Result<int64_t> n = base::ParseInt(q.Get("page"));
    if (!n.ok() || *n < 0) return Reply{400, ErrorBody("invalid page")};
    page = *n;
  }
  // This is ceiling division without overflow from adding per_page − 1.
  int64_t pages = count / per_page + (count % per_page != 0 ? 1 : 0);
  int64_t begin = page < pages ? page * per_page : count;
  int64_t end = std::min(count, begin + per_page);
  vekplane::List slice = slice_of(begin, end);
  return Reply{200, httpx::Encode(Obj({"itemCount", count, "pageCount", pages, "items", std::move(slice)}),
                                  httpx::PlainEscaping)};
}

// The caller must hold mu_ because mode_ is read here. The name always comes from the key and
// overrides any stored "name".
Value FakeMediaMtx::Shown(const std::string& name, const Map& stored) const {
  Map out;
  if (mode_ == Mode::kLikeMediaMtx) out = Defaults();
  for (const auto& [k, v] : stored) out[k] = v;
  out["name"] = Value(name);
  return out;
}

FakeMediaMtx::Reply FakeMediaMtx::ConfigWrite(const std::string& op, const std::string& name,
                                              const std::string& body) {
  Result<Value> parsed = base::ReadJSON(body);
  if (!parsed.ok() || !parsed->is_map()) return Reply{400, ErrorBody("invalid JSON")};
  Map given = *parsed->if_map();
  // The URL supplies the name, so a "name" in the body is ignored.
  given.erase("name");

  std::lock_guard<std::mutex> lock(mu_);
  bool exists = paths_.contains(name);
  if (op == "add" && exists) return Reply{400, ErrorBody("path already exists")};
  if (op == "replace" && !exists) return Reply{404, ErrorBody("path not found")};

  if (mode_ == Mode::kEcho) {
    paths_[name] = std::move(given);
    return Reply{200, kOK};
  }
  // A replace also starts from the defaults, not from the old config, so keys that are not sent
  // again revert to their defaults. stored is assigned only at the end, so any rejected key leaves
  // paths_ untouched.
  Map stored = Defaults();
  for (auto& [key, value] : given) {
    if (!KnownKeys().contains(key)) return Reply{400, ErrorBody("json: unknown field " + base::Quote(key))};
    // A null leaves the default in place instead of storing null.
    if (value.is_null()) continue;
    if (kBoolKeys.contains(key) && !value.is_bool()) {
      return Reply{400, ErrorBody("json: invalid value for field " + base::Quote(key))};
    }
    if (kTextKeys.contains(key) && !value.is_string()) {
      return Reply{400, ErrorBody("json: invalid value for field " + base::Quote(key))};
    }
    if (DurationKeys().contains(key)) {
      const std::string* s = value.if_string();
      std::optional<int64_t> ns = s ? ParseDurationNs(*s) : std::nullopt;
      if (!ns) return Reply{400, ErrorBody("invalid duration in field " + base::Quote(key))};
      // For example, "72h" is stored as "3d" and "90m" as "1h30m0s".
      value = Value(MediaMtxDuration(*ns));
    }
    if (key == "source" && !KnownSource(*value.if_string())) return Reply{400, ErrorBody("invalid source")};
    stored[key] = std::move(value);
  }
  paths_[name] = std::move(stored);
  return Reply{200, kOK};
}

// An entry is kept when its span from start to start plus duration (in seconds) overlaps the query
// window. Entries without a parseable start are always kept. For example, start 10:00 with
// duration 60 finishes at 10:01, and a query start of 10:01 drops it.
FakeMediaMtx::Reply FakeMediaMtx::Recordings(const httpd::Request& r) {
  base::Values q = r.Query();
  std::string path = q.Get("path");
  if (path.empty()) return Reply{400, ErrorBody("invalid path")};
  std::optional<Time> start, end;
  if (!q.Get("start").empty()) {
    start = base::ParseDateTime(q.Get("start"));
    if (!start) return Reply{400, ErrorBody("invalid start")};
  }
  if (!q.Get("end").empty()) {
    end = base::ParseDateTime(q.Get("end"));
    if (!end) return Reply{400, ErrorBody("invalid end")};
  }
  vekplane::List out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = recordings_.find(path);
    if (it != recordings_.end()) {
      for (const Value& e : it->second) {
        const Value* s = e.Find("start");
        const Value* d = e.Find("duration");
        std::optional<Time> t = (s && s->is_string()) ? base::ParseDateTime(*s->if_string()) : std::nullopt;
        if (t && (start || end)) {
          double secs = (d && d->is_double()) ? *d->if_double() : (d && d->is_int()) ? *d->if_int() : 0;
          Time finish = t->Add(std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9)));
          if (start && finish <= *start) continue;
          // An entry starting exactly at the window end is dropped.
          if (end && *t >= *end) continue;
        }
        out.push_back(e);
      }
    }
  }
  // An unknown path and an empty filtered result both answer 404.
  if (out.empty()) return Reply{404, ErrorBody("no recordings found")};
  return Reply{200, httpx::Encode(Value(std::move(out)), httpx::PlainEscaping)};
}

}  // namespace vekplane::fakes
