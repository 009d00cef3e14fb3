#ifndef VEKPLANE_MODULES_STREAMAUTH_SUPPORT_TRACKER_H_
#define VEKPLANE_MODULES_STREAMAUTH_SUPPORT_TRACKER_H_

// ViewerSessionTracker remembers which viewer sessions watch which media-server
// path and which sessions each access token has open, so that viewers can be
// counted and a token's session limit enforced. Everything lives in the cache
// store, in buckets that expire by themselves:
//
//   "stream:viewers:<path>|<shard>"  {session: {"seen": s, "since": s}, ...}
//   "stream:token-sessions:<id>"     {"<path>|<session>": {...}, ...}
//   "stream:kicked:<id>:<sha1 hex of "<path>|<session>">"   eviction second
//
// A path's viewers are spread over kShards buckets by the session key
// (ShardOf), so that a sighting reads and writes one small bucket whatever
// the number of viewers; CountForPath reads them all at once. A member is
// active while its "seen" is at least now - ttl, where ttl is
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
// Thread-safe, and safe between processes sharing a database cache store:
// every operation that writes reads and changes its buckets inside one unit
// of the store (cache::Store::Exclusive) under the token's id, locking the
// path buckets it changes, so concurrent read-change-store cycles of one
// bucket never lose each other's changes. A sighting that would change
// nothing but a "seen" already at this second writes nothing and takes no
// lock. Reads take no lock: each bucket is read whole, as last stored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The admission of "<path>|<session>" under the token's limit
  // `maxSessions` (none, zero or less: no limit), and, when admitted and
  // `record` is set, its sighting, all in one unit of the store: a known
  // session is admitted; one whose kick marker is set is refused while the
  // token is at its limit, else has the marker removed and is admitted; a
  // new one evicts the token's oldest sessions (as BumpOldest) until the
  // count is below the limit, and is admitted.
  bool Admit(int64_t token, std::optional<int64_t> maxSessions, std::string_view path, std::string_view session,
             bool record);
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

  // The number of buckets a path's viewers are spread over.
  static constexpr uint32_t kShards = 64;
  // The bucket of the path that holds `session`.
  static std::string channelKey(std::string_view path, std::string_view session);
  static uint32_t ShardOf(std::string_view session);

 private:
  struct entry {
    int64_t Seen = 0;   // Unix seconds of the latest sighting
    int64_t Since = 0;  // Unix seconds of the first sighting of this session
  };
  // Member text -> entry, in byte order of the member text.
  using bucket = std::map<std::string, entry, std::less<>>;

  static bucket decode(const std::optional<std::string>& json, int64_t oldest);
  static bucket activeSessions(cache::Store& c, std::string_view key, int64_t ttl);
  static void storeBucket(cache::Store& c, std::string_view key, const bucket& b, int64_t ttl);
  // Sets the member seen now (since now when it was not active); false
  // when it was already seen at this second, so nothing changed.
  static bool sight(bucket& b, std::string_view member, int64_t now);
  // Whether the bucket under `key` holds the member seen at `now`.
  static bool seenAt(cache::Store& c, std::string_view key, std::string_view member, int64_t now);
  // The member with the smallest "since", the smallest text on a tie.
  static bucket::iterator oldest(bucket& b);
  // Inside a unit: removes each victim ("<path>|<session>") from its path's
  // bucket and sights `session` on `path` when `path` is set, writing each
  // bucket it changes (and each a victim left).
  static void changePaths(cache::Unit& u, const std::vector<std::string>& victims,
                          std::optional<std::string_view> path, std::string_view session, int64_t ttl,
                          int64_t now);

  static std::string shardKey(std::string_view path, uint32_t shard);
  static std::string tokenKey(int64_t token);
  static std::string tokenSessionKey(std::string_view path, std::string_view session);
  static std::string kickedKey(int64_t token, std::string_view member);
  // From the configuration, in seconds.
  static int64_t ttl();
  static int64_t kickTTL();

  cache::Store* const Cache;
};

}  // namespace vekplane::modules::streamauth::support

#endif  // VEKPLANE_MODULES_STREAMAUTH_SUPPORT_TRACKER_H_
