/*
 * Stores viewer sessions in the cache store as JSON buckets that map member text to its "seen" and
 * "since" seconds, with one bucket per token and kShards per path. Writers (Touch, Admit,
 * BumpOldest) run in a unit keyed by the token: they read the token bucket and change it, then
 * changePaths locks, reads and rewrites the path shards involved. Readers decode buckets without a
 * lock, dropping members whose "seen" is older than the window. decode tries a scanner for the
 * exact form storeBucket writes before the generic JSON reader, and seenAt lets a repeat sighting
 * in the same second skip the unit entirely.
 */
#include "modules/streamauth/support/tracker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "base/crypto.h"
#include "base/json_read.h"

#include "clock/clock.h"
#include "config/config.h"

namespace vekplane::modules::streamauth::support {

namespace {

// Whole seconds as a cache lifetime, used for buckets (2 x ttl) and kick markers.
cache::Duration seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

// The shard depends only on the session bytes, never on the path, so one session has the same
// shard number on every path. The empty session keeps the starting value and lands in 2166136261 %
// 64 = 5.
uint32_t ViewerSessionTracker::ShardOf(std::string_view session) {
  // 32-bit FNV-1a: every process puts a session in the same bucket.
  uint32_t h = 2166136261u;
  for (unsigned char c : session) {
    h ^= c;
    h *= 16777619u;
  }
  return h % kShards;
}

// Path "live/a" and shard 5 give "stream:viewers:live/a|5"; the path is appended unescaped.
std::string ViewerSessionTracker::shardKey(std::string_view path, uint32_t shard) {
  std::string out = "stream:viewers:";
  out += path;
  out += '|';
  out += std::to_string(shard);
  return out;
}

std::string ViewerSessionTracker::channelKey(std::string_view path, std::string_view session) {
  return shardKey(path, ShardOf(session));
}

// Token 7 gives "stream:token-sessions:7".
std::string ViewerSessionTracker::tokenKey(int64_t token) {
  return "stream:token-sessions:" + std::to_string(token);
}

// Path "live/a" and session "s" give "live/a|s"; changePaths splits a victim back apart at its
// first '|'.
std::string ViewerSessionTracker::tokenSessionKey(std::string_view path, std::string_view session) {
  std::string out(path);
  out += '|';
  out += session;
  return out;
}

// Hashing the member keeps the key at a fixed length whatever the path and session text.
std::string ViewerSessionTracker::kickedKey(int64_t token, std::string_view member) {
  return "stream:kicked:" + std::to_string(token) + ":" + base::Sha1Hex(member);
}

// A configured value below 5, zero or negative included, becomes 5.
int64_t ViewerSessionTracker::ttl() { return std::max<int64_t>(config::Get()->Stream.Viewers.TTL, 5); }

// Likewise a value below 10 becomes 10.
int64_t ViewerSessionTracker::kickTTL() { return std::max<int64_t>(config::Get()->Stream.Viewers.KickTTL, 10); }

namespace {

// Reads `"text"` (no escapes, no control bytes) at s[i]; false otherwise.
bool plainString(std::string_view s, size_t& i, std::string_view* out) {
  // Returns a view into s with no unescaping, which is why any backslash sends the whole bucket to
  // the generic reader; on success i ends just past the closing quote.
  if (i >= s.size() || s[i] != '"') return false;
  const size_t start = ++i;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *out = s.substr(start, i - start);
      ++i;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
  }
  return false;
}

// substr clamps at the end of s, so text that stops early is a plain mismatch, not an error.
bool literal(std::string_view s, size_t& i, std::string_view lit) {
  if (s.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// Accepts a leading '-' but no '+' or spaces. A number followed by '.', 'e' or 'E', as in "12.5",
// fails instead of being cut to 12, leaving it to the generic reader.
bool integer(std::string_view s, size_t& i, int64_t* out) {
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), *out);
  if (ec != std::errc() || end == s.data() + i) return false;
  i = static_cast<size_t>(end - s.data());
  return i >= s.size() || (s[i] != '.' && s[i] != 'e' && s[i] != 'E');
}

// Walks a bucket in the exact form storeBucket writes it,
// {"member":{"seen":1,"since":1},...}, calling each(member, seen, since);
// false on any other text, which the generic reader then takes.
template <class F>
bool scanStored(std::string_view s, F&& each) {
  // each is called as members are read, so after a failure some members may already have been
  // passed on; the caller must discard them.
  size_t i = 0;
  if (!literal(s, i, "{")) return false;
  // "{}" is an empty bucket; any text after the closing brace fails.
  if (literal(s, i, "}")) return i == s.size();
  while (true) {
    std::string_view member;
    int64_t seen = 0, since = 0;
    if (!plainString(s, i, &member) || !literal(s, i, ":{\"seen\":") || !integer(s, i, &seen) ||
        !literal(s, i, ",\"since\":") || !integer(s, i, &since) || !literal(s, i, "}")) {
      return false;
    }
    each(member, seen, since);
    if (literal(s, i, "}")) return i == s.size();
    if (!literal(s, i, ",")) return false;
  }
}

}  // namespace

ViewerSessionTracker::bucket ViewerSessionTracker::decode(const std::optional<std::string>& json, int64_t oldest) {
  bucket out;
  if (!json) return out;
  // The form written here reads without building a document.
  bool fast = scanStored(*json, [&](std::string_view member, int64_t seen, int64_t since) {
    // A wrong hint only costs speed, so members out of order still land sorted. A duplicate member
    // keeps its first entry, and lapsed members are dropped here.
    if (seen >= oldest) out.emplace_hint(out.end(), std::string(member), entry{seen, since});
  });
  if (fast) return out;
  // Discards the members scanStored passed on before it failed.
  out.clear();
  // Reached for any other form, such as numbers written as doubles, escaped names or extra fields.
  Result<Value> stored = base::ReadJSON(*json);
  if (!stored.ok()) return out;
  const Map* members = stored->if_map();
  // A bucket that is not an object, such as a plain string, reads as empty.
  if (members == nullptr) return out;
  for (const auto& [member, v] : *members) {
    // One malformed member makes the whole bucket unreadable, like any other
    // undecodable entry.
    if (v.is_null()) continue;
    if (!v.is_map()) return {};
    entry e;
    const Value* seen = v.Find("seen");
    const Value* since = v.Find("since");
    // A missing "seen" stays 0 and so falls below any window. A "seen" or "since" that FromValue
    // rejects empties the whole bucket.
    if (seen != nullptr && !cache::FromValue(*seen, &e.Seen)) return {};
    if (since != nullptr && !cache::FromValue(*since, &e.Since)) return {};
    if (e.Seen >= oldest) out.emplace(member, e);
  }
  return out;
}

ViewerSessionTracker::bucket ViewerSessionTracker::activeSessions(cache::Store& c, std::string_view key,
                                                                  int64_t ttl) {
  // With ttl 10 at second 100 the window starts at 90: a "seen" of 90 is active and 89 is dropped.
  return decode(c.GetJSON(key), clock::Unix() - ttl);
}

// The whole bucket replaces the stored one, so members that decode dropped as lapsed leave the
// store here. The lifetime counts from this write, and a failed Put is ignored.
void ViewerSessionTracker::storeBucket(cache::Store& c, std::string_view key, const bucket& b, int64_t ttl) {
  Map members;
  for (const auto& [member, e] : b) {
    members.emplace(member, Map{{"seen", Value(e.Seen)}, {"since", Value(e.Since)}});
  }
  (void)c.Put(key, Value(std::move(members)), seconds(2 * ttl));
}

bool ViewerSessionTracker::sight(bucket& b, std::string_view member, int64_t now) {
  auto it = b.find(member);
  if (it == b.end()) {
    // A lapsed member was already dropped by decode, so it lands here and restarts with "since"
    // equal to now.
    b.emplace(std::string(member), entry{now, now});
    return true;
  }
  if (it->second.Seen == now) return false;
  it->second.Seen = now;
  return true;
}

bool ViewerSessionTracker::seenAt(cache::Store& c, std::string_view key, std::string_view member, int64_t now) {
  std::optional<std::string> json = c.GetJSON(key);
  // A missing key reads as not seen.
  if (!json) return false;
  // The member's entry as storeBucket writes it, found without walking the
  // others. A key cannot hold this text (its quote would be escaped), so in
  // a bucket written here a match preceded by "{" or "," is that member.
  if (member.find_first_of("\"\\") == std::string_view::npos && json->starts_with('{') && json->ends_with('}')) {
    // For member "s" at second 17 the needle is the quoted "s" followed by :{"seen":17, and the
    // trailing comma keeps 17 from matching a stored 170.
    std::string needle = "\"";
    needle += member;
    needle += "\":{\"seen\":";
    needle += std::to_string(now);
    needle += ",";
    // at - 1 stays in range: the text starts with '{' and the needle with a quote, so no match can
    // sit at position 0.
    for (size_t at = json->find(needle); at != std::string::npos; at = json->find(needle, at + 1)) {
      if ((*json)[at - 1] == '{' || (*json)[at - 1] == ',') return true;
    }
  }
  bool seen = false;
  // Reached when the needle is absent or the member holds a quote or backslash; walks every
  // member, remembering a match.
  if (scanStored(*json, [&](std::string_view m, int64_t s, int64_t) { seen = seen || (s == now && m == member); })) {
    return seen;
  }
  // With oldest equal to now, decode keeps only members seen at now or later; the exact second is
  // checked next.
  bucket b = decode(json, now);
  auto it = b.find(member);
  return it != b.end() && it->second.Seen == now;
}

// The bucket must not be empty, because victim starts at begin(); Admit and BumpOldest check this
// before calling.
ViewerSessionTracker::bucket::iterator ViewerSessionTracker::oldest(bucket& b) {
  // The bucket is in member order, so the first smallest "since" met is the
  // victim of a tie as well.
  auto victim = b.begin();
  for (auto it = b.begin(); it != b.end(); ++it) {
    // The strict < keeps the earlier member on a tie.
    if (it->second.Since < victim->second.Since) victim = it;
  }
  return victim;
}

void ViewerSessionTracker::changePaths(cache::Unit& u, const std::vector<std::string>& victims,
                                       std::optional<std::string_view> path, std::string_view session, int64_t ttl,
                                       int64_t now) {
  // Bucket key -> the sessions to remove from it.
  std::map<std::string, std::vector<std::string>> removals;
  for (const std::string& v : victims) {
    const size_t bar = v.find('|');
    // A victim with no '|' takes its whole text as the path and an empty session.
    std::string_view vpath = std::string_view(v).substr(0, bar);
    std::string_view vsession = bar == std::string::npos ? std::string_view() : std::string_view(v).substr(bar + 1);
    // Grouping by bucket key means each shard is read and written once, however many victims share
    // it.
    removals[channelKey(vpath, vsession)].emplace_back(vsession);
  }
  std::string own = path ? channelKey(*path, session) : std::string();
  std::vector<std::string> keys;
  for (const auto& [k, sessions] : removals) keys.push_back(k);
  // The own bucket is added only when no victim already named it, so no key repeats.
  if (path && !removals.contains(own)) keys.push_back(own);
  if (keys.empty()) return;
  // Locking before the read makes each shard's read-change-write exclusive against other units,
  // which may hold another token's lock.
  u.LockKeys(keys);
  cache::Store& c = u.Cache();
  std::vector<std::optional<std::string>> stored =
      keys.size() == 1 ? std::vector<std::optional<std::string>>{c.GetJSON(keys[0])} : c.GetJSONMany(keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    // decode drops lapsed members, so any bucket written back here loses them too.
    bucket b = decode(stored[i], now - ttl);
    auto it = removals.find(k);
    bool changed = it != removals.end();  // a victim's bucket is written back
    if (changed) {
      for (const std::string& s : it->second) b.erase(s);
    }
    // sight comes before the ||, so it still runs when a victim already changed the bucket.
    if (path && k == own) changed = sight(b, session, now) || changed;
    if (changed) storeBucket(c, k, b, ttl);
  }
}

void ViewerSessionTracker::Touch(std::string_view path, std::optional<int64_t> token, std::string_view session) {
  const int64_t t = ttl();
  const std::string member = tokenSessionKey(path, session);
  // Seen at this second everywhere: nothing would change.
  const int64_t now = clock::Unix();
  // Without a token only the path's bucket is checked. With one, the token's bucket is read first,
  // and the path's only if the token's holds the member at now.
  if ((!token || seenAt(*Cache, tokenKey(*token), member, now)) && seenAt(*Cache, channelKey(path, session), session, now)) {
    return;
  }
  // The unit is keyed by the token, which may be none.
  Cache->Exclusive(token, [&](cache::Unit& u) {
    // One second for the whole unit: a sighting at this second in the
    // token's bucket then means one in the path's as well.
    const int64_t at = clock::Unix();
    if (token) {
      const std::string key = tokenKey(*token);
      bucket sessions = activeSessions(u.Cache(), key, t);
      // The token bucket is written only when the sighting changed it.
      if (sight(sessions, member, at)) storeBucket(u.Cache(), key, sessions, t);
    }
    // With no victims only the own shard is read, sighted, and written if it changed.
    changePaths(u, {}, path, session, t, at);
  });
}

// Reads all kShards buckets of the path in one call and sums their active members. A missing or
// unreadable shard adds 0, and each shard is as last stored when read.
int64_t ViewerSessionTracker::CountForPath(std::string_view path) {
  const int64_t oldest = clock::Unix() - ttl();
  std::vector<std::string> keys;
  keys.reserve(kShards);
  for (uint32_t i = 0; i < kShards; ++i) keys.push_back(shardKey(path, i));
  int64_t n = 0;
  for (const std::optional<std::string>& json : Cache->GetJSONMany(keys)) {
    n += static_cast<int64_t>(decode(json, oldest).size());
  }
  return n;
}

int64_t ViewerSessionTracker::CountForToken(int64_t token) {
  return static_cast<int64_t>(activeSessions(*Cache, tokenKey(token), ttl()).size());
}

bool ViewerSessionTracker::HasSession(int64_t token, std::string_view path, std::string_view session) {
  // HasSession(7, "live/a", "s") looks for "live/a|s" in "stream:token-sessions:7".
  return activeSessions(*Cache, tokenKey(token), ttl()).contains(tokenSessionKey(path, session));
}

bool ViewerSessionTracker::Admit(int64_t token, std::optional<int64_t> maxSessions, std::string_view path,
                                 std::string_view session, bool record) {
  const int64_t t = ttl();
  const std::string key = tokenKey(token);
  const std::string member = tokenSessionKey(path, session);
  // An absent, zero or negative limit admits every session.
  const bool limited = maxSessions && *maxSessions > 0;
  {
    // A known session whose sighting changes nothing is admitted without a
    // unit: no write is missed, and a concurrent eviction is then simply
    // ordered after this admission.
    const int64_t now = clock::Unix();
    if (record) {
      // When recording, admission skips the unit only if both buckets already show the member at
      // now, the same test as Touch.
      if (seenAt(*Cache, key, member, now) && seenAt(*Cache, channelKey(path, session), session, now)) return true;
    } else if (!limited || activeSessions(*Cache, key, t).contains(member)) {
      return true;
    }
  }
  bool admitted = true;
  Cache->Exclusive(token, [&](cache::Unit& u) {
    cache::Store& c = u.Cache();
    const int64_t at = clock::Unix();
    bucket sessions = activeSessions(c, key, t);
    std::vector<std::string> victims;
    // Only a session new to the token under a limit meets the kick marker or eviction; a known one
    // goes straight to its sighting.
    if (limited && !sessions.contains(member)) {
      const std::string marker = kickedKey(token, member);
      if (c.Has(marker)) {
        // With limit 2, a kicked session is refused while 2 are active, and nothing is written.
        // With 1 active, its marker is removed and it is admitted.
        if (static_cast<int64_t>(sessions.size()) >= *maxSessions) {
          admitted = false;
          return;
        }
        c.Forget(marker);
      } else {
        // Evicts until the count is below the limit, so the new member brings it back to the
        // limit. With limit 2 and 3 active, two are evicted.
        while (!sessions.empty() && static_cast<int64_t>(sessions.size()) >= *maxSessions) {
          auto victim = oldest(sessions);
          victims.push_back(victim->first);
          sessions.erase(victim);
        }
      }
    }
    bool changed = !victims.empty();
    // sight comes first, so it always runs.
    if (record) changed = sight(sessions, member, at) || changed;
    if (changed) storeBucket(c, key, sessions, t);
    for (const std::string& v : victims) {
      (void)c.Put(kickedKey(token, v), Value(at), seconds(kickTTL()));
    }
    // Victims leave their path shards even when not recording; the path is sighted only when
    // recording.
    changePaths(u, victims, record ? std::optional<std::string_view>(path) : std::nullopt, session, t, at);
  });
  return admitted;
}

std::string ViewerSessionTracker::BumpOldest(int64_t token) {
  const int64_t t = ttl();
  const std::string key = tokenKey(token);
  std::string evicted;
  Cache->Exclusive(token, [&](cache::Unit& u) {
    cache::Store& c = u.Cache();
    bucket sessions = activeSessions(c, key, t);
    // With no active session nothing is written and "" is returned.
    if (sessions.empty()) return;
    auto victim = oldest(sessions);
    evicted = victim->first;
    sessions.erase(victim);
    storeBucket(c, key, sessions, t);
    const int64_t at = clock::Unix();
    (void)c.Put(kickedKey(token, evicted), Value(at), seconds(kickTTL()));
    // With no path given, the empty session is never used.
    changePaths(u, {evicted}, std::nullopt, "", t, at);
  });
  return evicted;
}

// The marker lives as long as the store keeps it; its stored second is not read.
bool ViewerSessionTracker::IsKicked(int64_t token, std::string_view path, std::string_view session) {
  return Cache->Has(kickedKey(token, tokenSessionKey(path, session)));
}

void ViewerSessionTracker::ClearKick(int64_t token, std::string_view path, std::string_view session) {
  // After this, a new Admit of the member under a limit evicts others instead of being refused.
  Cache->Forget(kickedKey(token, tokenSessionKey(path, session)));
}

}  // namespace vekplane::modules::streamauth::support
