#ifndef VEKPLANE_MODULES_ACCESSTOKEN_FIND_USABLE_H_
#define VEKPLANE_MODULES_ACCESSTOKEN_FIND_USABLE_H_

// The cached lookup every viewer request with a token goes through, and the
// locks that keep the cache in line with the line writes.
//
// The cache holds, under "stream:token:" + the token text, the row's
// attribute map (models::AccessToken::Attributes) or false when no row has
// that text, for STREAM_TOKEN_CACHE_TTL seconds. With a cache time of 0 or
// less found rows stay until a write forgets them and misses are not stored
// at all: a stored miss would never expire, so every unknown text a viewer
// sends would stay for good, and a line created later with a text looked up
// before would be refused for good.
//
// Usability (active, expiry not passed) is tested on every call against the
// clock, never when caching, so a cached row expires on time.
//
//   VEK_TRY(std::optional<models::AccessToken> t, m->FindUsableAccessToken.Execute(text));
//   if (!t) return refuse("invalid token");

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/access_token.h"

namespace vekplane::modules::accesstoken {

class Module;

// The longest token text looked up; longer texts are never found.
inline constexpr size_t kMaxTokenLength = 64;

// The cache key of a token text.
std::string TokenCacheKey(std::string_view text);

// One lock per token text (texts share a lock by hash; sharing only costs a
// wait), held by a lookup from its database read to its cache store and by
// a writer around its forget. A lookup that read the row before a write
// committed therefore either stores before the writer forgets (and the
// entry is forgotten) or reads after the commit: it never stores a stale
// row after the forget. Cache hits take no lock. Thread-safe.
class TokenLocks {
 public:
  std::mutex& For(std::string_view text);

 private:
  std::array<std::mutex, 64> stripes_;
};

class FindUsableAccessTokenQuery {
 public:
  explicit FindUsableAccessTokenQuery(Module* m) : m_(m) {}

  // The usable token with this text, without its bouquets; none when the
  // text is empty, longer than 64 bytes (neither cache nor database is
  // touched), unknown, inactive or expired. Only a database error is an
  // error, and then nothing is cached.
  Result<std::optional<models::AccessToken>> Execute(std::string_view text) const;

 private:
  Module* m_;
};

// Forgets the cached entry of `text` under its lock; the writers call it
// after their commit.
void ForgetCachedToken(Module* m, std::string_view text);

}  // namespace vekplane::modules::accesstoken

#endif  // VEKPLANE_MODULES_ACCESSTOKEN_FIND_USABLE_H_
