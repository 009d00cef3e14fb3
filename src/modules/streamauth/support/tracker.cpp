#include "modules/streamauth/support/tracker.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "clock/clock.h"
#include "config/config.h"

namespace vekplane::modules::streamauth::support {

namespace {

std::string sha1Hex(std::string_view s) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

cache::Duration seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

std::string ViewerSessionTracker::channelKey(std::string_view path) {
  return "stream:viewers:" + std::string(path);
}

std::string ViewerSessionTracker::tokenKey(int64_t token) {
  return "stream:token-sessions:" + std::to_string(token);
}

std::string ViewerSessionTracker::tokenSessionKey(std::string_view path,
                                                  std::string_view session) {
  std::string out(path);
  out += '|';
  out += session;
  return out;
}

std::string ViewerSessionTracker::kickedKey(int64_t token, std::string_view member) {
  return "stream:kicked:" + std::to_string(token) + ":" + sha1Hex(member);
}

int64_t ViewerSessionTracker::ttl() {
  return std::max<int64_t>(config::Get()->Stream.Viewers.TTL, 5);
}

int64_t ViewerSessionTracker::kickTTL() {
  return std::max<int64_t>(config::Get()->Stream.Viewers.KickTTL, 10);
}

ViewerSessionTracker::bucket ViewerSessionTracker::activeSessions(std::string_view key,
                                                                  int64_t ttl) {
  bucket out;
  std::optional<Value> stored = Cache->Get(key);
  if (!stored) return out;
  const Map* members = stored->if_map();
  if (members == nullptr) return out;
  const int64_t oldest = clock::Unix() - ttl;
  for (const auto& [member, v] : *members) {
    // One malformed member makes the whole bucket unreadable, like any other
    // undecodable entry.
    if (v.is_null()) continue;
    if (!v.is_map()) return {};
    entry e;
    const Value* seen = v.Find("seen");
    const Value* since = v.Find("since");
    if (seen != nullptr && !cache::FromValue(*seen, &e.Seen)) return {};
    if (since != nullptr && !cache::FromValue(*since, &e.Since)) return {};
    if (e.Seen >= oldest) out.emplace(member, e);
  }
  return out;
}

void ViewerSessionTracker::storeBucket(std::string_view key, const bucket& b, int64_t ttl) {
  Map members;
  for (const auto& [member, e] : b) {
    members.emplace(member, Map{{"seen", Value(e.Seen)}, {"since", Value(e.Since)}});
  }
  (void)Cache->Put(key, Value(std::move(members)), seconds(2 * ttl));
}

void ViewerSessionTracker::touchBucket(std::string_view key, std::string_view member,
                                       int64_t ttl) {
  bucket b = activeSessions(key, ttl);
  const int64_t now = clock::Unix();
  auto it = b.find(member);
  if (it == b.end()) {
    b.emplace(std::string(member), entry{now, now});
  } else {
    it->second.Seen = now;
  }
  storeBucket(key, b, ttl);
}

void ViewerSessionTracker::Touch(std::string_view path, std::optional<int64_t> token,
                                 std::string_view session) {
  const int64_t t = ttl();
  const std::string pathKey = channelKey(path);
  std::lock_guard<std::mutex> lock(mu);
  touchBucket(pathKey, session, t);
  if (token) touchBucket(tokenKey(*token), tokenSessionKey(path, session), t);
}

int64_t ViewerSessionTracker::CountForPath(std::string_view path) {
  const int64_t t = ttl();
  const std::string key = channelKey(path);
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int64_t>(activeSessions(key, t).size());
}

int64_t ViewerSessionTracker::CountForToken(int64_t token) {
  const int64_t t = ttl();
  const std::string key = tokenKey(token);
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int64_t>(activeSessions(key, t).size());
}

bool ViewerSessionTracker::HasSession(int64_t token, std::string_view path,
                                      std::string_view session) {
  const int64_t t = ttl();
  const std::string key = tokenKey(token);
  const std::string member = tokenSessionKey(path, session);
  std::lock_guard<std::mutex> lock(mu);
  return activeSessions(key, t).contains(member);
}

std::string ViewerSessionTracker::BumpOldest(int64_t token) {
  const int64_t t = ttl();
  const int64_t kick = kickTTL();
  const std::string key = tokenKey(token);
  std::lock_guard<std::mutex> lock(mu);
  bucket sessions = activeSessions(key, t);
  if (sessions.empty()) return "";
  // The bucket is in member order, so the first smallest "since" met is the
  // victim of a tie as well.
  auto victim = sessions.begin();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->second.Since < victim->second.Since) victim = it;
  }
  const std::string member = victim->first;
  sessions.erase(victim);
  storeBucket(key, sessions, t);
  (void)Cache->Put(kickedKey(token, member), Value(clock::Unix()), seconds(kick));

  const size_t bar = member.find('|');
  const std::string path = member.substr(0, bar);
  const std::string session = bar == std::string::npos ? "" : member.substr(bar + 1);
  const std::string pathKey = channelKey(path);
  bucket viewers = activeSessions(pathKey, t);
  viewers.erase(session);
  storeBucket(pathKey, viewers, t);
  return member;
}

bool ViewerSessionTracker::IsKicked(int64_t token, std::string_view path,
                                    std::string_view session) {
  const std::string key = kickedKey(token, tokenSessionKey(path, session));
  std::lock_guard<std::mutex> lock(mu);
  return Cache->Has(key);
}

void ViewerSessionTracker::ClearKick(int64_t token, std::string_view path,
                                     std::string_view session) {
  const std::string key = kickedKey(token, tokenSessionKey(path, session));
  std::lock_guard<std::mutex> lock(mu);
  Cache->Forget(key);
}

}  // namespace vekplane::modules::streamauth::support
