/*
 * Caches the channel a path resolves to and the channel ids a token's bouquets reach. Resolve and
 * Reaches first try a hit under the shared lock, then read with no lock held, then store under the
 * exclusive lock. An entry counts while the bump count taken before its read is still current and,
 * when lifetime gives a bound, its age is below that bound. A zero lifetime returns each result
 * without storing it.
 */
#include "modules/streamauth/catalogue.h"

#include <mutex>
#include <span>
#include <utility>

#include "cache/store.h"
#include "config/config.h"
#include "modules/channel/module.h"

namespace vekplane::modules::streamauth {

Catalogue::Catalogue(app::App* app, channel::Module* channels)
    : app_(app),
      channels_(channels),
      cache_in_memory_(app->Cache->InProcess()) {}

// A positive TTL bounds the age. At zero or below, PostgreSQL gets zero (nothing stored) and any
// other backend gets none, so entries last until a bump.
std::optional<Catalogue::Clock::duration> Catalogue::lifetime() const {
  const int64_t ttl = config::Get()->Stream.Viewers.TokenCacheTTL;
  if (ttl > 0) return std::chrono::seconds(ttl);
  if (app_->DB->IsPostgres()) return Clock::duration::zero();
  return std::nullopt;
}

bool Catalogue::fresh(uint64_t bumps, Clock::time_point at) const {
  std::optional<Clock::duration> life = lifetime();
  // The test is >=, so with a TTL of 5 an entry read at t is stale from t+5s.
  if (life && Clock::now() - at >= *life) return false;
  return bumps == app_->Catalogue.Bumps();
}

Result<std::optional<channel::ResolvedPathData>> Catalogue::Resolve(std::string_view leaf) {
  {
    std::shared_lock lock(mu_);
    auto it = paths_.find(std::string(leaf));
    if (it != paths_.end() && fresh(it->second.Bumps, it->second.At)) return it->second.Value;
  }
  // Bumps are taken before the read, so a write that commits during the read leaves the stored
  // entry stale.
  const uint64_t bumps = app_->Catalogue.Bumps();
  const Clock::time_point at = Clock::now();
  VEK_TRY(std::optional<channel::ResolvedPathData> r, channels_->ResolvePathName.Execute(leaf));
  std::optional<Clock::duration> life = lifetime();
  if (life && *life == Clock::duration::zero()) return r;
  std::unique_lock lock(mu_);
  // The whole map is dropped at the cap rather than one entry being evicted.
  if (paths_.size() >= kMaxEntries) paths_.clear();
  paths_[std::string(leaf)] = {bumps, at, r};
  return r;
}

Result<bool> Catalogue::Reaches(const models::AccessToken& token, const models::Channel& channel) {
  auto reaches = [&](const Reach& reach) {
    // No bouquets means no reach list, so every channel is reached.
    if (!reach) return true;
    for (int64_t id : *reach) {
      if (id == channel.ID) return true;
    }
    return false;
  };
  {
    std::shared_lock lock(mu_);
    auto it = reach_.find(token.ID);
    if (it != reach_.end() && fresh(it->second.Bumps, it->second.At)) return reaches(it->second.Value);
  }
  const uint64_t bumps = app_->Catalogue.Bumps();
  const Clock::time_point at = Clock::now();
  // Bouquets are loaded into a copy, which leaves the caller's token untouched.
  models::AccessToken loaded = token;
  VEK_RETURN_IF_ERROR(models::LoadBouquets(app_->Q, std::span(&loaded, 1)));
  VEK_TRY(Reach reach, loaded.AllowedChannelIDs());
  bool out = reaches(reach);
  std::optional<Clock::duration> life = lifetime();
  if (life && *life == Clock::duration::zero()) return out;
  std::unique_lock lock(mu_);
  if (reach_.size() >= kMaxEntries) reach_.clear();
  reach_[token.ID] = {bumps, at, std::move(reach)};
  return out;
}

}  // namespace vekplane::modules::streamauth
