#ifndef VEKPLANE_SERVICES_MEDIAMTX_H_
#define VEKPLANE_SERVICES_MEDIAMTX_H_

// MediaMtxClient is the system's only way of talking to MediaMTX: its
// control API (version 3: path configurations, live paths, sessions and
// connections) and the list endpoint of its playback server (recordings).
// It adds no policy: one request per call (one per page for the lists),
// answers decoded into generic JSON values (objects as Maps, every number a
// double), failures returned as errors. An answer with a status of 400 or
// more is an HTTPStatusError, except the 404s that GetPathConfig (no
// configuration), DeletePath (nothing to delete) and ListRecordings (no
// recordings) let pass. Answers that do not decode are never errors.
//
// Every call reads the MediaMTX settings afresh (by default from the
// process configuration) and sends its request through a copy of the shared
// HTTP client whose time limit is MEDIAMTX_TIMEOUT seconds, or 4 s when that
// is 0 or less. A body cut short after the answer's header counts with the
// bytes that arrived.
//
// Stateless and thread-safe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "config/config.h"
#include "httpc/client.h"

namespace vekplane::services {

// The detail of the error of an answer whose status is 400 or more; the
// error's text is "HTTP request returned status code <Status>" (the body is
// not part of it).
struct HTTPStatusError {
  int Status = 0;
  std::string Body;  // the whole answer body as received

  std::string Error() const;
};

vekplane::Error NewHTTPStatusError(int status, std::string body);

// One DVR recording as the playback server lists it.
struct Recording {
  std::string Start;  // as the playback server gives it
  double Duration = 0;  // seconds
  std::string URL;
};

class MediaMtxClient {
 public:
  using Settings = std::function<config::MediaMtxConfig()>;

  // Reads the settings from config::Get() on every call.
  explicit MediaMtxClient(httpc::Client http);
  MediaMtxClient(httpc::Client http, Settings settings);

  // GET /v3/info.
  Result<Map> Info() const;
  // The items of every page of the paged lists.
  Result<std::vector<Map>> ListPaths() const;           // /v3/paths/list
  Result<std::vector<Map>> ListPathConfigs() const;     // /v3/config/paths/list
  Result<std::vector<Map>> ListRtspSessions() const;    // /v3/rtsp/sessions/list
  Result<std::vector<Map>> ListHlsSessions() const;     // /v3/hls/sessions/list
  Result<std::vector<Map>> ListSrtConns() const;        // /v3/srt/conns/list
  Result<std::vector<Map>> ListWebRtcSessions() const;  // /v3/webrtc/sessions/list
  Result<std::vector<Map>> ListRtmpConns() const;       // /v3/rtmp/conns/list
  // The configuration of a path; none when MediaMTX answers 404.
  Result<std::optional<Map>> GetPathConfig(std::string_view name) const;
  // POST the configuration (an Object or a Map) as JSON.
  Error AddPath(std::string_view name, const Value& config) const;
  Error ReplacePath(std::string_view name, const Value& config) const;
  // A 404 counts as done.
  Error DeletePath(std::string_view name) const;
  // The playback server's recordings of `path`, optionally from `start` and
  // up to `end` (texts passed as given, even empty ones). A 404 gives an
  // empty list, and so does an answer that is not a list of objects.
  Result<std::vector<Recording>> ListRecordings(std::string_view path, std::optional<std::string_view> start,
                                                std::optional<std::string_view> end) const;

  // Every page of a list ("/v3/paths/list"): pages of 100 from page 0 while
  // the page number stays below the announced "pageCount"; the object items
  // of each page, in order. A failing page fails the whole call.
  Result<std::vector<Map>> Paginate(std::string_view list_path) const;
  // The time limit of one request.
  std::chrono::milliseconds Timeout() const;

  // The end of a configuration URL: every "/"-separated piece path-escaped
  // ("live/a b" gives "live/a%20b").
  static std::string EncodePath(std::string_view name);
  // The object of `body`; an empty one when it is not a JSON object.
  static Map DecodeMap(std::string_view body);
  // Loose readers of decoded values; nullptr stands for an absent value.
  // Str: "" for absent or null, the shortest positional form of a number,
  // "true"/"false", a text as it is, compact JSON for lists and objects.
  static std::string Str(const Value* v);
  // Num: a number as it is, a text read as a float (0 when it is not one),
  // 0 for anything else.
  static double Num(const Value* v);

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  static std::chrono::milliseconds TimeoutOf(const config::MediaMtxConfig& settings);
  // One exchange under `settings`: the status and the body as received.
  Result<Answer> Do(const config::MediaMtxConfig& settings, std::string_view method, const std::string& url,
                    const Value* body) const;

  httpc::Client http_;
  Settings settings_;
};

}  // namespace vekplane::services

#endif  // VEKPLANE_SERVICES_MEDIAMTX_H_
