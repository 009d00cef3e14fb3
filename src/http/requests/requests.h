#ifndef VEKPLANE_HTTP_REQUESTS_REQUESTS_H_
#define VEKPLANE_HTTP_REQUESTS_REQUESTS_H_

// The rule lists of the handlers that read input: one list per handler,
// checked by Ctx::Validate before the handler touches a record or a use
// case. Only the attributes a list names reach the handler.
//
//   VEK_TRY(httpx::Validated v, c.Validate(requests::PlaylistQuery()));
//
// The lists are constant; any thread.

#include <vector>

#include "httpx/validation.h"

namespace vekplane::http::requests {

// MediaMTX's authentication hook (POST /api/internal/mediamtx/auth).
const std::vector<httpx::Rule>& MediaMtxAuth();

// The M3U playlist endpoints (GET /playlist.m3u, /playlist/{token}.m3u).
const std::vector<httpx::Rule>& PlaylistQuery();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_REQUESTS_H_
