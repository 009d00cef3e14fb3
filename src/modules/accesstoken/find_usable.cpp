#include "modules/accesstoken/find_usable.h"

#include <chrono>
#include <functional>
#include <memory>

#include "cache/store.h"
#include "config/config.h"
#include "modules/accesstoken/module.h"

namespace vekplane::modules::accesstoken {

namespace {

using Cached = std::optional<models::AccessToken>;

// The cached answer: a row, or (`*out` empty) the stored miss. False when
// the key holds nothing usable, which counts as a miss of the cache. The
// token is made from the stored attributes once per stored entry (the
// in-memory store keeps it beside the entry).
bool cached(cache::Store& store, const std::string& key, std::optional<models::AccessToken>* out) {
  std::shared_ptr<const Cached> got = store.GetDerived<Cached>(key, [](const Value& v) {
    if (const Map* attrs = v.if_map()) return std::make_shared<const Cached>(models::accessTokenFromRow(*attrs));
    if (const bool* b = v.if_bool(); b && !*b) return std::make_shared<const Cached>();
    return std::shared_ptr<const Cached>();
  });
  if (got == nullptr) return false;
  *out = *got;
  return true;
}

}  // namespace

std::string TokenCacheKey(std::string_view text) {
  return "stream:token:" + std::string(text);
}

std::mutex& TokenLocks::For(std::string_view text) {
  return stripes_[std::hash<std::string_view>{}(text) % stripes_.size()];
}

Result<std::optional<models::AccessToken>> FindUsableAccessTokenQuery::Execute(
    std::string_view text) const {
  if (text.empty() || text.size() > kMaxTokenLength) return std::optional<models::AccessToken>();
  cache::Store& store = *m_->App->Cache;
  const std::string key = TokenCacheKey(text);
  std::optional<models::AccessToken> token;
  if (!cached(store, key, &token)) {
    std::lock_guard<std::mutex> lock(m_->Locks.For(text));
    // Another lookup may have filled the entry while this one waited.
    if (!cached(store, key, &token)) {
      VEK_TRY(token, models::FindAccessTokenByToken(m_->App->Q, text));
      const int64_t ttl = config::Get()->Stream.Viewers.TokenCacheTTL;
      const cache::Duration life = std::chrono::seconds(ttl);
      if (token) {
        (void)store.Put(key, Value(token->Attributes()), life);
      } else if (ttl > 0) {
        (void)store.Put(key, Value(false), life);
      }
    }
  }
  if (!token || !token->IsUsable()) return std::optional<models::AccessToken>();
  return token;
}

void ForgetCachedToken(Module* m, std::string_view text) {
  std::lock_guard<std::mutex> lock(m->Locks.For(text));
  m->App->Cache->Forget(TokenCacheKey(text));
}

}  // namespace vekplane::modules::accesstoken
