#ifndef VEKPLANE_MODULES_STREAMAUTH_CATALOGUE_H_
#define VEKPLANE_MODULES_STREAMAUTH_CATALOGUE_H_

// Catalogue keeps the catalogue reads of the decisions: the channel a path
// name resolves to, and the channels a line's bouquets reach. A decision
// that finds both here reads no database.
//
// Freshness. An entry is kept under the count of bumps of the app's
// catalogue version (app::CatalogueVersion) taken before its read, and used
// only while that count is unchanged: a write use case of this process on
// channels, their transcode profiles, bouquets and their links or lines
// bumps the version after its commit, so the next decision reads again.
// Writes of another process sharing the database (a second instance) are
// not seen that way (reading the SQLite file's stamp on every decision
// would cost more than the reads it saves), so an entry is also used for at
// most STREAM_TOKEN_CACHE_TTL seconds, the time the token cache already
// lets another instance's line change wait; with a cache time of 0 or less,
// entries on PostgreSQL are not kept at all and entries on SQLite are kept
// until a write, as the token cache keeps its rows.
//
// Each map holds at most kMaxEntries entries and starts again empty past
// that, so unknown path names do not pile up. Inside a NonBlockingScope a
// miss returns WouldBlock() (from the database layer) without storing.
//
// Thread-safe: a shared lock for hits, an exclusive one only to store; no
// lock is held across a database read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "base/result.h"
#include "models/access_token.h"
#include "models/channel.h"
#include "modules/channel/path_names.h"

namespace vekplane::modules::channel {
class Module;
}

namespace vekplane::modules::streamauth {

class Catalogue {
 public:
  static constexpr size_t kMaxEntries = 4096;

  Catalogue(app::App* app, channel::Module* channels);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // ResolvePathName of the channel module, kept.
  Result<std::optional<channel::ResolvedPathData>> Resolve(std::string_view leaf);
  // Whether the token's bouquets reach the channel (every channel when it has
  // none), kept per token id.
  Result<bool> Reaches(const models::AccessToken& token, const models::Channel& channel);

  // Whether the app's cache store keeps everything in this process's memory
  // (the token lookup and the viewer sessions then never wait on I/O).
  bool CacheInMemory() const { return cache_in_memory_; }

 private:
  using Clock = std::chrono::steady_clock;
  template <class T>
  struct Entry {
    uint64_t Bumps;  // the catalogue version's count when the read began
    Clock::time_point At;
    T Value;
  };
  // The reach of a line: none for no bouquets, else the channel ids.
  using Reach = std::optional<std::vector<int64_t>>;

  // Whether an entry read after (bumps, at) may still be used.
  bool fresh(uint64_t bumps, Clock::time_point at) const;
  // How long an entry may be used at most; zero: not kept at all.
  std::optional<Clock::duration> lifetime() const;

  app::App* app_;
  channel::Module* channels_;
  const bool cache_in_memory_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry<std::optional<channel::ResolvedPathData>>> paths_;
  std::unordered_map<int64_t, Entry<Reach>> reach_;
};

}  // namespace vekplane::modules::streamauth

#endif  // VEKPLANE_MODULES_STREAMAUTH_CATALOGUE_H_
