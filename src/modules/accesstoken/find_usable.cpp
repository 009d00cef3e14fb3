#include "modules/accesstoken/find_usable.h"

#include <chrono>
#include <functional>
#include <memory>

#include "base/blocking.h"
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

TokenMemo::TokenMemo(app::App* app)
    : version_(app->Catalogue), store_in_memory_(app->Cache->InProcess()), postgres_(app->DB->IsPostgres()) {}

std::optional<TokenMemo::Clock::duration> TokenMemo::lifetime() const {
  const int64_t ttl = config::Get()->Stream.Viewers.TokenCacheTTL;
  if (ttl > 0) return std::chrono::seconds(ttl);
  if (postgres_) return Clock::duration::zero();
  return std::nullopt;
}

TokenMemo::Mark TokenMemo::Now() const {
  Mark m;
  m.Version = version_.Now();
  m.Forgets = forgets_.load(std::memory_order_acquire);
  m.At = Clock::now();
  return m;
}

bool TokenMemo::fresh(const Mark& m) const {
  if (m.Forgets != forgets_.load(std::memory_order_acquire)) return false;
  std::optional<Clock::duration> life = lifetime();
  if (life && Clock::now() - m.At >= *life) return false;
  return version_.Fresh(m.Version);
}

std::optional<models::AccessToken> TokenMemo::Find(std::string_view text) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(text));
  if (it == entries_.end() || !fresh(it->second.At)) return std::nullopt;
  return it->second.Token;
}

void TokenMemo::Keep(std::string_view text, const Mark& before, const models::AccessToken& token) {
  std::optional<Clock::duration> life = lifetime();
  if (life && *life == Clock::duration::zero()) return;
  // Something committed during the read (this process's own store of the
  // entry included): the row may be older than the mark. The next lookup,
  // with nothing in between, keeps it.
  std::unique_lock lock(mu_);
  if (!fresh(before)) return;
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::string(text), Entry{before, token});
}

void TokenMemo::Forget(std::string_view text) {
  std::unique_lock lock(mu_);
  forgets_.fetch_add(1, std::memory_order_acq_rel);
  entries_.erase(std::string(text));
}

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
  TokenMemo& memo = m_->Memo;
  std::optional<models::AccessToken> token;
  TokenMemo::Mark before;
  if (!memo.StoreInMemory()) {
    token = memo.Find(text);
    if (token) return token->IsUsable() ? token : std::optional<models::AccessToken>();
    // The store reads the database: not here.
    if (base::InNonBlockingScope()) return base::WouldBlock();
    before = memo.Now();
  }
  const std::string key = TokenCacheKey(text);
  if (!cached(store, key, &token)) {
    // A worker may hold the text's lock across its database read.
    if (base::InNonBlockingScope()) return base::WouldBlock();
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
  if (token && !memo.StoreInMemory()) memo.Keep(text, before, *token);
  if (!token || !token->IsUsable()) return std::optional<models::AccessToken>();
  return token;
}

void ForgetCachedToken(Module* m, std::string_view text) {
  std::lock_guard<std::mutex> lock(m->Locks.For(text));
  m->App->Cache->Forget(TokenCacheKey(text));
  m->Memo.Forget(text);
}

}  // namespace vekplane::modules::accesstoken
