#include "http/requests/requests.h"

namespace vekplane::http::requests {

const std::vector<httpx::Rule>& MediaMtxAuth() {
  static const std::vector<httpx::Rule> rules = {
      {"user", "nullable|string|max:255"},
      {"password", "nullable|string|max:255"},
      {"token", "nullable|string|max:4096"},
      {"ip", "nullable|string|max:64"},
      {"action", "required|string|in:publish,read,playback,api,metrics,pprof"},
      {"path", "nullable|string|max:255"},
      {"protocol", "nullable|string|max:32"},
      {"id", "nullable|string|max:255"},
      {"query", "nullable|string|max:4096"},
      {"userAgent", "nullable|string|max:1024"},
  };
  return rules;
}

const std::vector<httpx::Rule>& PlaylistQuery() {
  static const std::vector<httpx::Rule> rules = {
      {"token", "nullable|string|max:64"},
  };
  return rules;
}

}  // namespace vekplane::http::requests
