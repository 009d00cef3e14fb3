#ifndef VEKPLANE_MODULES_STREAMAUTH_SUPPORT_TRACKER_H_
#define VEKPLANE_MODULES_STREAMAUTH_SUPPORT_TRACKER_H_

// ViewerSessionTracker remembers which viewer sessions watch which media-server
// path and which sessions each access token has open, so that viewers can be
// counted and a token's session limit enforced. Everything lives in the cache
// store, in buckets that expire by themselves:
//
//   "stream:viewers:<path>"          {session: {"seen": s, "since": s}, ...}
//   "stream:token-sessions:<id>"     {"<path>|<session>": {...}, ...}
//   "stream:kicked:<id>:<sha1 hex of "<path>|<session>">"   eviction second
//
// A member is active while its "seen" is at least now - ttl, where ttl is
// STREAM_VIEWER_TTL seconds (at least 5); buckets are written for 2 x ttl and
// hold only active members; a kick marker lives STREAM_VIEWER_KICK_TTL
// seconds (at least 10). "since" is the first sighting of the continuous
// session, which BumpOldest uses to pick the longest-running one. Now is the
// clock's whole Unix second. Cache failures read as empty buckets and failed
// writes are ignored, so no operation reports an error.
//
//   ViewerSessionTracker tracker(&cache);
//   tracker.Touch("live/news", tokenID, sessionKey);
//   int64_t watching = tracker.CountForPath("live/news");
//
// Thread-safe: every operation, read-only ones included, holds the tracker's
// mutex from its first cache read to its last cache write, so concurrent
// read-change-store cycles of one bucket never lose each other's changes.
// Under the mutex it calls only the cache store (and pure computations); the
// configuration is read before the mutex is taken. A caller's sequence of
// operations (count, then bump, then touch) is not atomic as a whole.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cache/store.h"

namespace vekplane::modules::streamauth::support {

class ViewerSessionTracker {
 public:
  // `cache` is not owned and must outlive the tracker.
  explicit ViewerSessionTracker(cache::Store* cache) : Cache(cache) {}

  ViewerSessionTracker(const ViewerSessionTracker&) = delete;
  ViewerSessionTracker& operator=(const ViewerSessionTracker&) = delete;

  // Records a sighting of `session` on `path`, and under the token when one
  // is given. A member that had lapsed starts afresh (its "since" is now).
  void Touch(std::string_view path, std::optional<int64_t> token, std::string_view session);
  // Active sessions of the path.
  int64_t CountForPath(std::string_view path);
  // Active sessions of the token; one session key on two paths counts twice.
  int64_t CountForToken(int64_t token);
  // Whether "<path>|<session>" is an active session of the token.
  bool HasSession(int64_t token, std::string_view path, std::string_view session);
  // Evicts the token's longest-running active session (smallest "since",
  // then the smallest member text byte by byte) from the token's bucket and
  // from its path's bucket, and sets its kick marker. Returns the evicted
  // member ("<path>|<session>"), or "" when the token has no active session
  // (and then writes nothing).
  std::string BumpOldest(int64_t token);
  // Whether the kick marker of "<path>|<session>" under the token is live.
  bool IsKicked(int64_t token, std::string_view path, std::string_view session);
  // Removes that kick marker.
  void ClearKick(int64_t token, std::string_view path, std::string_view session);

 private:
  struct entry {
    int64_t Seen = 0;   // Unix seconds of the latest sighting
    int64_t Since = 0;  // Unix seconds of the first sighting of this session
  };
  // Member text -> entry, in byte order of the member text.
  using bucket = std::map<std::string, entry, std::less<>>;

  // Each requires mu, except the pure key and limit functions.
  bucket activeSessions(std::string_view key, int64_t ttl);
  void touchBucket(std::string_view key, std::string_view member, int64_t ttl);
  void storeBucket(std::string_view key, const bucket& b, int64_t ttl);

  static std::string channelKey(std::string_view path);
  static std::string tokenKey(int64_t token);
  static std::string tokenSessionKey(std::string_view path, std::string_view session);
  static std::string kickedKey(int64_t token, std::string_view member);
  // From the configuration, in seconds; read before mu is taken.
  static int64_t ttl();
  static int64_t kickTTL();

  cache::Store* const Cache;
  // Serialises every operation's cache reads and writes of the buckets and
  // markers; it guards no memory of its own.
  std::mutex mu;
};

}  // namespace vekplane::modules::streamauth::support

#endif  // VEKPLANE_MODULES_STREAMAUTH_SUPPORT_TRACKER_H_
