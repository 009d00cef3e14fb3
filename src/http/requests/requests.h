#ifndef VEKPLANE_HTTP_REQUESTS_REQUESTS_H_
#define VEKPLANE_HTTP_REQUESTS_REQUESTS_H_

// The rule lists of the handlers that read input: one list per handler,
// checked by Ctx::Validate before the handler touches a record or a use
// case. Only the attributes a list names reach the handler.
//
//   VEK_TRY(httpx::Validated v, c.Validate(requests::PlaylistQuery()));
//
// Each list is built once, on first use, and compiled at start-up by
// CompileRuleLists (catalogue.h, system.h and built.h hold the others). The
// lists are constant; any thread.

#include <vector>

#include "httpx/validation.h"

namespace vekplane::http::requests {

// MediaMTX's authentication hook (POST /api/internal/mediamtx/auth).
const httpx::RuleList& MediaMtxAuth();

// The M3U playlist endpoints (GET /playlist.m3u, /playlist/{token}.m3u).
const httpx::RuleList& PlaylistQuery();

// Every list of the package, in header order.
const std::vector<const httpx::RuleList*>& AllRuleLists();

// Compiles every list. One that does not compile (an unknown rule name, a
// malformed parameter) is a programming error: its name and the rule are
// printed to stderr and the process aborts, as with a malformed route. Call
// it once the packages have registered their rules (the kernel's modules do
// when they are built).
void CompileRuleLists();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_REQUESTS_H_
