/*
 * Client for the media server's control API and its playback listing. Each call reads the settings
 * afresh through settings_, builds a URL from APIURL or PlaybackURL, and sends it through Do. Do
 * sets JSON headers and the per-request timeout. A status of 400 or above becomes an
 * HTTPStatusError carrying the body, and 404 is read as "nothing" where that applies. Bodies are
 * decoded leniently: undecodable JSON becomes an empty map or list, and Str and Num coerce loose
 * JSON values.
 */
#include "services/mediamtx.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_read.h"
#include "base/text.h"
#include "httpx/json.h"

namespace vekplane::services {

namespace {

// Used when the configured Timeout is zero or negative.
constexpr std::chrono::seconds kDefaultTimeout{4};
// Lists are fetched 100 items per page; Paginate appends the page number, starting at 0.
constexpr std::string_view kPageQuery = "?itemsPerPage=100&page=";

// A missing key and a JSON null are treated alike by Str and Num.
bool Absent(const Value* v) { return v == nullptr || v->is_null(); }

}  // namespace

std::string HTTPStatusError::Error() const { return fmt::format("HTTP request returned status code {}", Status); }

// The message names only the status; the status and body travel as the error's detail.
vekplane::Error NewHTTPStatusError(int status, std::string body) {
  HTTPStatusError detail{status, std::move(body)};
  std::string message = detail.Error();
  return vekplane::Error::WithDetail(std::move(message), std::move(detail));
}

MediaMtxClient::MediaMtxClient(httpc::Client http)
    : MediaMtxClient(std::move(http), [] { return config::Get()->Stream.MediaMtx; }) {}

MediaMtxClient::MediaMtxClient(httpc::Client http, Settings settings)
    : http_(std::move(http)), settings_(std::move(settings)) {}

std::chrono::milliseconds MediaMtxClient::Timeout() const { return TimeoutOf(settings_()); }

std::chrono::milliseconds MediaMtxClient::TimeoutOf(const config::MediaMtxConfig& settings) {
  // A Timeout of 0 or less means the 4-second default; 10 means 10 seconds.
  if (settings.Timeout <= 0) return kDefaultTimeout;
  return std::chrono::seconds(settings.Timeout);
}

Result<MediaMtxClient::Answer> MediaMtxClient::Do(const config::MediaMtxConfig& settings, std::string_view method,
                                                  const std::string& url, const Value* body) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.Set("Accept", "application/json");
  if (body != nullptr) {
    req.body = httpx::Encode(*body, httpx::PlainEscaping);
    req.headers.Set("Content-Type", "application/json");
  }
  // Only transport failures return an error here; HTTP error statuses come back as an Answer for
  // the caller to judge.
  VEK_TRY(httpc::Response resp, http_.WithTimeout(TimeoutOf(settings)).Do(req));
  // A body that ended early (time-out, broken connection) counts with what
  // arrived; resp.cut is deliberately not consulted.
  return Answer{resp.status, std::move(resp.body)};
}

Result<Map> MediaMtxClient::Info() const {
  config::MediaMtxConfig cfg = settings_();
  VEK_TRY(Answer a, Do(cfg, "GET", cfg.APIURL + "/v3/info", nullptr));
  if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));
  return DecodeMap(a.body);
}

Result<std::vector<Map>> MediaMtxClient::Paginate(std::string_view list_path) const {
  // Settings are read once, so every page uses the same URL and timeout.
  config::MediaMtxConfig cfg = settings_();
  std::vector<Map> out;
  for (int64_t page = 0;;) {
    std::string url = cfg.APIURL + std::string(list_path) + std::string(kPageQuery) + std::to_string(page);
    VEK_TRY(Answer a, Do(cfg, "GET", url, nullptr));
    if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));
    Map m = DecodeMap(a.body);
    auto items = m.find("items");
    if (items != m.end()) {
      // An items value that is not a list contributes nothing, and entries that are not objects
      // are skipped.
      if (List* list = items->second.if_list()) {
        for (Value& item : *list) {
          if (Map* obj = item.if_map()) out.push_back(std::move(*obj));
        }
      }
    }
    ++page;
    auto count = m.find("pageCount");
    // Num gives 0 for a missing, null or unreadable pageCount, so after page 0 the loop ends; a
    // pageCount of 3 fetches pages 0, 1 and 2.
    if (!(static_cast<double>(page) < Num(count == m.end() ? nullptr : &count->second))) return out;
  }
}

Result<std::vector<Map>> MediaMtxClient::ListPaths() const { return Paginate("/v3/paths/list"); }
Result<std::vector<Map>> MediaMtxClient::ListPathConfigs() const { return Paginate("/v3/config/paths/list"); }
Result<std::vector<Map>> MediaMtxClient::ListRtspSessions() const { return Paginate("/v3/rtsp/sessions/list"); }
Result<std::vector<Map>> MediaMtxClient::ListHlsSessions() const { return Paginate("/v3/hls/sessions/list"); }
Result<std::vector<Map>> MediaMtxClient::ListSrtConns() const { return Paginate("/v3/srt/conns/list"); }
Result<std::vector<Map>> MediaMtxClient::ListWebRtcSessions() const {
  return Paginate("/v3/webrtc/sessions/list");
}
Result<std::vector<Map>> MediaMtxClient::ListRtmpConns() const { return Paginate("/v3/rtmp/conns/list"); }

Result<std::optional<Map>> MediaMtxClient::GetPathConfig(std::string_view name) const {
  config::MediaMtxConfig cfg = settings_();
  VEK_TRY(Answer a, Do(cfg, "GET", cfg.APIURL + "/v3/config/paths/get/" + EncodePath(name), nullptr));
  // A 404 means no such path and yields an empty optional, not an error.
  if (a.status == 404) return std::optional<Map>();
  if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));
  return std::optional<Map>(DecodeMap(a.body));
}

Error MediaMtxClient::AddPath(std::string_view name, const Value& config) const {
  config::MediaMtxConfig cfg = settings_();
  VEK_TRY(Answer a, Do(cfg, "POST", cfg.APIURL + "/v3/config/paths/add/" + EncodePath(name), &config));
  if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));
  return Error();
}

Error MediaMtxClient::ReplacePath(std::string_view name, const Value& config) const {
  config::MediaMtxConfig cfg = settings_();
  VEK_TRY(Answer a, Do(cfg, "POST", cfg.APIURL + "/v3/config/paths/replace/" + EncodePath(name), &config));
  if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));
  return Error();
}

Error MediaMtxClient::DeletePath(std::string_view name) const {
  config::MediaMtxConfig cfg = settings_();
  VEK_TRY(Answer a, Do(cfg, "DELETE", cfg.APIURL + "/v3/config/paths/delete/" + EncodePath(name), nullptr));
  // Deleting a path that is already gone counts as success.
  if (a.status == 404) return Error();
  if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));
  return Error();
}

Result<std::vector<Recording>> MediaMtxClient::ListRecordings(std::string_view path,
                                                              std::optional<std::string_view> start,
                                                              std::optional<std::string_view> end) const {
  std::string query = "path=" + base::QueryEscape(path);
  if (start) query += "&start=" + base::QueryEscape(*start);
  if (end) query += "&end=" + base::QueryEscape(*end);
  config::MediaMtxConfig cfg = settings_();
  VEK_TRY(Answer a, Do(cfg, "GET", cfg.PlaybackURL + "/list?" + query, nullptr));
  if (a.status == 404) return std::vector<Recording>();
  if (a.status >= 400) return NewHTTPStatusError(a.status, std::move(a.body));

  Result<Value> decoded = base::ReadJSON(a.body);
  // A body that is not valid JSON, or not a JSON list, yields an empty list rather than an error.
  if (!decoded.ok() || !decoded->is_list()) return std::vector<Recording>();
  std::vector<Recording> out;
  for (const Value& e : *decoded->if_list()) {
    if (e.is_null()) {
      // A null entry keeps its place as a default Recording.
      out.push_back(Recording{});
      continue;
    }
    // Any entry that is neither null nor an object discards the whole list, not only that entry.
    if (!e.is_map()) return std::vector<Recording>();
    // Each field is coerced: a numeric start becomes its text, and a missing duration becomes 0.
    out.push_back(Recording{Str(e.Find("start")), Num(e.Find("duration")), Str(e.Find("url"))});
  }
  return out;
}

std::string MediaMtxClient::EncodePath(std::string_view name) {
  // Each segment is escaped on its own and rejoined with slashes, so a name such as "cam/front"
  // keeps its two segments.
  std::vector<std::string> pieces = base::Split(name, "/");
  for (std::string& p : pieces) p = base::PathEscape(p);
  return base::Join(pieces, "/");
}

Map MediaMtxClient::DecodeMap(std::string_view body) {
  Result<Value> v = base::ReadJSON(body);
  if (!v.ok() || !v->is_map()) return Map();
  // A top level that is not an object, such as an array, gives an empty map.
  return std::move(*v->if_map());
}

std::string MediaMtxClient::Str(const Value* v) {
  if (Absent(v)) return "";
  switch (v->kind()) {
    case Value::Kind::kDouble:
      return base::FormatFloatPositional(*v->if_double());
    case Value::Kind::kInt:
      return base::FormatInt(*v->if_int());
    case Value::Kind::kNumber:
      // Number values that keep their source text return that text unchanged.
      return v->if_number()->text;
    case Value::Kind::kString:
      return *v->if_string();
    case Value::Kind::kBool:
      return *v->if_bool() ? "true" : "false";
    default:
      // Lists and maps come back as their JSON text.
      return httpx::Encode(*v, httpx::PlainEscaping);
  }
}

double MediaMtxClient::Num(const Value* v) {
  if (Absent(v)) return 0;
  switch (v->kind()) {
    case Value::Kind::kDouble:
      return *v->if_double();
    case Value::Kind::kInt:
      return static_cast<double>(*v->if_int());
    case Value::Kind::kNumber:
    case Value::Kind::kString: {
      // Numeric text is parsed; text that does not parse gives 0, as do booleans, lists and maps.
      Result<double> f = base::ParseFloat(v->is_string() ? *v->if_string() : v->if_number()->text);
      return f.ok() ? *f : 0;
    }
    default:
      return 0;
  }
}

}  // namespace vekplane::services
