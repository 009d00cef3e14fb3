#ifndef VEKPLANE_CACHE_MEMORY_H_
#define VEKPLANE_CACHE_MEMORY_H_

// Memory is the Store held in a map inside the process; it starts empty and
// is lost when the process ends. Keys are used unchanged (no prefix).
// Encoding and decoding run outside the lock: stored texts are replaced,
// never changed in place. Expired entries are removed when an operation
// meets them, and the whole map is swept of them every kSweepEvery writes,
// so entries nobody reads again do not pile up. What GetDerived makes of an
// entry is kept in the entry and goes with it.
//
// Thread-safe: one mutex guards the map.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "cache/store.h"

namespace vekplane::cache {

class Memory : public Store {
 public:
  // Writes (Put and Add) between two sweeps of the whole map.
  static constexpr int kSweepEvery = 1024;

  bool InProcess() const override { return true; }
  bool Add(std::string_view key, const Value& value, Duration ttl) override;
  void Flush() override;
  void Forget(std::string_view key) override;
  std::optional<std::string> GetJSON(std::string_view key) override;
  bool Has(std::string_view key) override;
  Error Put(std::string_view key, const Value& value, Duration ttl) override;
  // Under one hold of the mutex.
  std::vector<std::optional<std::string>> GetJSONMany(const std::vector<std::string>& keys) override;

  // Removes every expired entry now.
  void Prune();
  // Entries held, expired ones not yet removed included.
  size_t Size();

 protected:
  std::shared_ptr<const void> GetDerivedErased(std::string_view key, const std::type_info& type,
                                               const Derive& make) override;

 private:
  struct memEntry {
    std::string value;  // JSON text
    int64_t expires = 0;  // Unix seconds; 0 = never
    uint64_t stamp = 0;   // distinct for every write of the store
    // What GetDerived made of this value, and of which type; null when none.
    std::shared_ptr<const void> derived;
    const std::type_info* derived_type = nullptr;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Items = std::unordered_map<std::string, memEntry, Hash, std::equal_to<>>;

  // The key's live entry; an expired one is erased. Requires mu.
  const memEntry* live(std::string_view key, int64_t now);
  // Stores the entry and sweeps when due. Requires mu.
  void Write(std::string_view key, std::string json, int64_t expires);
  void Sweep(int64_t now);  // requires mu

  std::mutex mu;
  Items items;       // guarded by mu
  int writes_ = 0;   // guarded by mu: writes since the last sweep
  uint64_t stamps_ = 0;  // guarded by mu: the last stamp given
};

}  // namespace vekplane::cache

#endif  // VEKPLANE_CACHE_MEMORY_H_
