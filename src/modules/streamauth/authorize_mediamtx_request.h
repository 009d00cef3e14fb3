#ifndef VEKPLANE_MODULES_STREAMAUTH_AUTHORIZE_MEDIAMTX_REQUEST_H_
#define VEKPLANE_MODULES_STREAMAUTH_AUTHORIZE_MEDIAMTX_REQUEST_H_

// AuthorizeMediaMtxRequestAction answers MediaMTX's authentication hook:
//
//   "api", "metrics", "pprof"  loopback callers only
//   "playback"                 always (the gateway or front proxy decided it)
//   "publish"                  loopback, or the channel's ingest of a push
//                              channel with its stream key
//   "read"                     loopback, "hls" (decided in front), or an
//                              enabled channel's path other than a protected
//                              ingest: public, or a usable token reaching it
//   anything else              never
//
// Loopback callers, "hls" reads and "playback" touch no database. Records no
// viewer session and applies no session limit. Only lookup failures are
// errors. Stateless; any thread.

#include <optional>

#include "base/result.h"
#include "modules/channel/module.h"
#include "modules/streamauth/mediamtx_auth_data.h"

namespace vekplane::modules::streamauth {

class Module;

class AuthorizeMediaMtxRequestAction {
 public:
  explicit AuthorizeMediaMtxRequestAction(Module* m) : m_(m) {}

  Result<bool> Execute(const MediaMtxAuthData& data) const;

 private:
  Result<bool> authorizePublish(const MediaMtxAuthData& data) const;
  Result<bool> authorizeRead(const MediaMtxAuthData& data) const;
  // The hook path under "<MEDIAMTX_PATH_PREFIX>/" resolved to an enabled
  // channel's path; none for another prefix, no channel or a disabled one.
  Result<std::optional<channel::ResolvedPathData>> resolveEnabled(const MediaMtxAuthData& data) const;

  Module* m_;
};

}  // namespace vekplane::modules::streamauth

#endif  // VEKPLANE_MODULES_STREAMAUTH_AUTHORIZE_MEDIAMTX_REQUEST_H_
