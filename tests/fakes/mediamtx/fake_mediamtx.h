#ifndef VEKPLANE_FAKES_MEDIAMTX_FAKE_MEDIAMTX_H_
#define VEKPLANE_FAKES_MEDIAMTX_FAKE_MEDIAMTX_H_

// FakeMediaMtx stands in for MediaMTX in tests: an HTTP server on loopback
// that answers the control-API calls the system makes (info, the paged
// lists, path configurations: list, get, add, replace, delete) and the
// playback server's /list, with MediaMTX's paths, statuses, error bodies
// ({"status": "error", "error": "..."}) and paging
// ({"itemCount", "pageCount", "items"}). One server answers both the API and
// the playback calls, so both base URLs are URL().
//
// Path configurations are held in memory. In Mode::kEcho a configuration
// comes back exactly as it was stored (plus its "name"). In
// Mode::kLikeMediaMtx the server behaves as MediaMTX does with what the
// system writes: defaults are merged in for the keys the system writes,
// durations come back in MediaMTX's own form ("72h" as "3d", "1h" as
// "1h0m0s", "25h" as "1d1h0m0s"), unknown keys are refused with 400, and so
// is a "source" whose scheme prefix MediaMTX does not know (compared
// case-sensitively), with the error "invalid source".
//
// Per route (a path such as "/v3/config/paths/get" or "/list", matching that
// path and everything below it) the server can answer a canned status and
// body, stall (answer only after a delay, or when the fake is destroyed),
// drop the connection without answering, cut the body short, or fail one
// page of a list. Every request is logged as it arrives.
//
// Every other path is the HLS server's: a GET or HEAD is answered only when
// it carries "Authorization: Bearer " and the secret set with SetHLSSecret
// (the gateway's, which MediaMTX takes from hlsCDNSecret), otherwise 401.
// Files set with SetHLSFile are served as set; other names are canned: one
// ending ".m3u8" gets a media playlist of "seg0.ts" to "seg2.ts", one
// ending ".ts" a small MPEG-TS segment, anything else 404. HLS answers carry
// MediaMTX's own CORS headers (Access-Control-Allow-Origin "*",
// Access-Control-Allow-Credentials "true").
//
// Control routes (off unless EnableControl is called; the executable's
// --listen form turns them on) let a test in another process change the
// fake as the methods below do. They answer loopback peers only, are never
// logged and never meet a fault:
//
//   GET    /_control/paths              {"<name>": <stored config>, ...}
//   PUT    /_control/list/<kind>        body: array; the items of "/v3/<kind>/list"
//   PUT    /_control/recordings/<path>  body: array; the playback list of <path>
//   PUT    /_control/info               body: object; the answer of /v3/info
//   POST   /_control/fault              body: {"prefix", "kind": "answer" | "fail" |
//                                        "stall" | "drop" | "cut", "status",
//                                        "body" | "message", "delay_ms"}
//   DELETE /_control/faults             every fault cleared, stalls released
//
// A change answers 200 {"status":"ok"}; a bad one 400 with the error body.
//
// Thread-safe: tests may change the fake while requests are served.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/header.h"
#include "base/result.h"
#include "base/value.h"
#include "httpd/server.h"

namespace vekplane::fakes {

struct LoggedRequest {
  std::string method;
  std::string target;  // the request target as sent: "/v3/config/paths/get/live/a%20b"
  std::string path;    // its path, percent-decoded
  std::string query;   // the raw query, without "?"
  base::Header header;
  std::string body;
};

class FakeMediaMtx {
 public:
  enum class Mode { kEcho, kLikeMediaMtx };

  // Listens on 127.0.0.1 with a free port, in Mode::kEcho; aborts the
  // program when it can't.
  FakeMediaMtx();
  // Listens on `addr` ("127.0.0.1:9997").
  static Result<std::unique_ptr<FakeMediaMtx>> Start(std::string_view addr);
  // Ends every stall, then stops the server.
  ~FakeMediaMtx();
  FakeMediaMtx(const FakeMediaMtx&) = delete;
  FakeMediaMtx& operator=(const FakeMediaMtx&) = delete;

  // "http://127.0.0.1:PORT", for MEDIAMTX_API_URL and MEDIAMTX_PLAYBACK_URL
  // (the fake serves on loopback).
  std::string URL() const;
  int Port() const;
  // Blocks until the server stops (for the executable).
  void Wait();

  void SetMode(Mode mode);
  // Turns on the /_control/ routes.
  void EnableControl();

  // ---- switches per route ----
  // Every request on `route` is answered with `status` and `body`.
  void Answer(std::string route, int status, std::string body);
  // Answer with MediaMTX's error body holding `message`.
  void Fail(std::string route, int status, std::string message = "fault injected");
  // Requests on `route` are answered normally after `delay` (or at once when
  // the fake is destroyed or the faults are cleared).
  void Stall(std::string route, std::chrono::milliseconds delay = std::chrono::seconds(30));
  // Requests on `route` see their connection closed without an answer.
  void Drop(std::string route);
  // Requests on `route` get the status, a Content-Length for the whole
  // answer and only its first half, then the connection closes.
  void Cut(std::string route);
  // The list `route` fails with `status` for page `page` only.
  void FailPage(std::string route, int page, int status = 500);
  void ClearFaults();

  // ---- state ----
  // Stores a configuration as it is (no defaults, no checks).
  void SetPath(std::string name, Map config);
  // The stored configuration of `name` (as stored, without defaults).
  std::optional<Map> Path(std::string_view name) const;
  std::map<std::string, Map> Paths() const;
  // The items of a list other than the path configurations:
  // "/v3/paths/list", "/v3/rtsp/sessions/list", "/v3/hls/sessions/list",
  // "/v3/srt/conns/list", "/v3/webrtc/sessions/list", "/v3/rtmp/conns/list".
  void SetItems(std::string list_route, List items);
  // The answer of /v3/info.
  void SetInfo(Map info);
  // The playback list of `path`: the elements answered by /list (objects
  // with "start", "duration", "url"; anything else is answered as it is).
  void SetRecordings(std::string path, List elements);

  // ---- HLS server ----
  // The Bearer secret HLS requests must carry; none set: every one gets 401.
  void SetHLSSecret(std::string secret);
  // Serves `path` ("/live/a/index.m3u8") as the chunks, each flushed on its
  // own, `gap` apart: a live segment arriving piece by piece.
  void SetHLSFile(std::string path, std::vector<std::string> chunks,
                  std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static const std::string& CannedPlaylist();
  static const std::string& CannedSegment();

  // ---- log ----
  std::vector<LoggedRequest> Requests() const;
  // The logged requests whose path is `route` or lies below it.
  std::vector<LoggedRequest> RequestsTo(std::string_view route) const;
  void ClearRequests();

 private:
  struct Fault {
    enum class Kind { kAnswer, kStall, kDrop, kCut, kFailPage };
    Kind kind = Kind::kAnswer;
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    int page = 0;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit FakeMediaMtx(int /*unstarted*/);
  void Serve(httpd::ResponseWriter& w, httpd::Request& r);
  Reply Route(const httpd::Request& r, const std::string& body);
  Reply Control(const httpd::Request& r, const std::string& body);
  // One page of a list of `count` items; slice_of(begin, end) builds the
  // items of the page.
  Reply List(const httpd::Request& r, int64_t count,
             const std::function<vekplane::List(int64_t begin, int64_t end)>& slice_of);
  Reply ConfigWrite(const std::string& op, const std::string& name, const std::string& body);
  Reply Recordings(const httpd::Request& r);
  void ServeHLS(httpd::ResponseWriter& w, const httpd::Request& r);
  Value Shown(const std::string& name, const Map& stored) const;  // needs mu_
  std::optional<Fault> FaultFor(std::string_view path) const;

  std::unique_ptr<httpd::Server> server_;

  mutable std::mutex mu_;
  std::condition_variable released_;  // stalls wait on it
  bool closing_ = false;              // guarded by mu_
  uint64_t fault_epoch_ = 0;          // guarded by mu_: bumped by ClearFaults
  Mode mode_ = Mode::kEcho;           // guarded by mu_
  bool control_ = false;              // guarded by mu_
  std::map<std::string, Fault> faults_;               // guarded by mu_: route -> fault
  std::map<std::string, Map> paths_;                  // guarded by mu_
  std::map<std::string, std::vector<Value>> lists_;   // guarded by mu_
  Map info_;                                          // guarded by mu_
  std::map<std::string, std::vector<Value>> recordings_;  // guarded by mu_
  std::vector<LoggedRequest> log_;                    // guarded by mu_
  std::optional<std::string> hls_secret_;             // guarded by mu_
  struct HLSFile {
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap{0};
  };
  std::map<std::string, HLSFile> hls_files_;          // guarded by mu_: path -> file
};

}  // namespace vekplane::fakes

#endif  // VEKPLANE_FAKES_MEDIAMTX_FAKE_MEDIAMTX_H_
