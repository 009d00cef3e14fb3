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
// When the cache store waits on I/O (the database store), found rows are
// also kept in this process (TokenMemo), so a warm lookup reads nothing and
// can be answered on the HTTP server's I/O thread. Inside a
// NonBlockingScope a lookup answers only from memory (the memo, or the
// in-memory store) and otherwise returns WouldBlock() at once, without
// taking a lock that a worker may hold across its database read.
//
//   VEK_TRY(std::optional<models::AccessToken> t, m->FindUsableAccessToken.Execute(text));
//   if (!t) return refuse("invalid token");

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app.h"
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

// The found rows of lookups through a cache store that waits on I/O, kept
// under the freshness the catalogue reads of the viewer decisions keep:
//
//   - a write use case of this process on lines (or anything else of the
//     catalogue) bumps the app's catalogue version after its commit, which
//     makes every entry stale at once (app::CatalogueVersion), and so does a
//     writer's forget (a read that met the cache entry before it was
//     forgotten is not kept);
//   - on SQLite any commit to the file, by this process or another one
//     (a second instance, a sqlite3 shell), makes every entry stale at once
//     (the catalogue version follows the file); an entry is taken only when
//     nothing was committed during its read;
//   - on PostgreSQL another instance's writes are not seen, so an entry is
//     used for at most STREAM_TOKEN_CACHE_TTL seconds, the time the cache
//     store lets such a change wait already; with a cache time of 0 or less
//     nothing is kept there. On SQLite an entry also lives at most that long
//     when it is above 0.
//
// Misses are not kept: a line created after a refused lookup then follows
// the cache store's rules alone. At most kMaxEntries entries; past that the
// map starts again empty. Thread-safe: a shared lock for hits, an exclusive
// one to store; never held across a read.
class TokenMemo {
 public:
  static constexpr size_t kMaxEntries = 4096;
  using Clock = std::chrono::steady_clock;

  // What a read is kept under, taken before it.
  struct Mark {
    app::CatalogueVersion::Mark Version;
    uint64_t Forgets = 0;
    Clock::time_point At;
  };

  explicit TokenMemo(app::App* app);
  TokenMemo(const TokenMemo&) = delete;
  TokenMemo& operator=(const TokenMemo&) = delete;

  // Whether the cache store keeps its entries in this process; the memo is
  // then not used.
  bool StoreInMemory() const { return store_in_memory_; }

  Mark Now() const;
  // The kept row of `text`, when fresh.
  std::optional<models::AccessToken> Find(std::string_view text) const;
  // Keeps `token`, read after `before`, unless it may already be stale.
  void Keep(std::string_view text, const Mark& before, const models::AccessToken& token);
  void Forget(std::string_view text);

 private:
  struct Entry {
    Mark At;
    models::AccessToken Token;
  };
  bool fresh(const Mark& m) const;
  // How long an entry may be used; zero: not kept; none: no limit.
  std::optional<Clock::duration> lifetime() const;

  const app::CatalogueVersion& version_;
  const bool store_in_memory_;
  const bool postgres_;
  // Forgets so far: an entry read before a writer's forget of the cache
  // store (which another instance's read may not see as a write) is stale.
  std::atomic<uint64_t> forgets_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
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

// Forgets the cached entry of `text` (and its kept row) under its lock; the
// writers call it after their commit.
void ForgetCachedToken(Module* m, std::string_view text);

}  // namespace vekplane::modules::accesstoken

#endif  // VEKPLANE_MODULES_ACCESSTOKEN_FIND_USABLE_H_
