/*
 * Keeps each entry as JSON text in a map guarded by mu, with its expiry, a write stamp and what
 * GetDerived last made of it. Operations take mu and reach entries through live, which erases an
 * expired entry it meets, and through Write, which replaces the whole entry and sweeps when due.
 * Encoding runs before the lock and decoding after it, and stamps let GetDerivedErased tell
 * whether the entry it decoded is still in place.
 */
#include "cache/memory.h"

#include <utility>

#include "clock/clock.h"

namespace vekplane::cache {

// The returned pointer is valid only while mu stays held and the map is not changed.
const Memory::memEntry* Memory::live(std::string_view key, int64_t now) {
  auto it = items.find(key);
  if (it == items.end()) return nullptr;
  if (!Live(it->second.expires, now)) {
    items.erase(it);
    return nullptr;
  }
  return &it->second;
}

void Memory::Write(std::string_view key, std::string json, int64_t expires) {
  // A fresh stamp and null derived fields drop whatever was made of the previous value.
  memEntry e{std::move(json), expires, ++stamps_, nullptr, nullptr};
  auto it = items.find(key);
  if (it == items.end()) {
    items.emplace(std::string(key), std::move(e));
  } else {
    it->second = std::move(e);
  }
  // With kSweepEvery at 1024, the 1024th write since the last sweep or flush triggers one.
  if (++writes_ >= kSweepEvery) Sweep(clock::Unix());
}

void Memory::Sweep(int64_t now) {
  writes_ = 0;
  std::erase_if(items, [now](const auto& item) { return !Live(item.second.expires, now); });
}

bool Memory::Add(std::string_view key, const Value& value, Duration ttl) {
  std::string json = EncodeJSON(value);
  std::lock_guard<std::mutex> lock(mu);
  // The check and the write share one hold of mu, so of concurrent adders only the first finds no
  // live entry.
  if (live(key, clock::Unix()) != nullptr) return false;
  Write(key, std::move(json), Expiry(ttl));
  return true;
}

void Memory::Flush() {
  std::lock_guard<std::mutex> lock(mu);
  items = Items();
  writes_ = 0;
}

void Memory::Forget(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = items.find(key);
  if (it != items.end()) items.erase(it);
}

std::optional<std::string> Memory::GetJSON(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu);
  const memEntry* e = live(key, clock::Unix());
  if (e == nullptr) return std::nullopt;
  return e->value;
}

std::vector<std::optional<std::string>> Memory::GetJSONMany(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  std::lock_guard<std::mutex> lock(mu);
  // One clock reading serves every key; a key listed twice gets the same text twice.
  const int64_t now = clock::Unix();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (const memEntry* e = live(keys[i], now)) out[i] = e->value;
  }
  return out;
}

std::shared_ptr<const void> Memory::GetDerivedErased(std::string_view key, const std::type_info& type,
                                                     const Derive& make) {
  std::string json;
  uint64_t stamp = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    const memEntry* e = live(key, clock::Unix());
    if (e == nullptr) return nullptr;
    // A thing of another type is not reused; the one made below replaces it.
    if (e->derived != nullptr && *e->derived_type == type) return e->derived;
    json = e->value;
    stamp = e->stamp;
  }
  // Decoding and make run without mu, so writes of this key may land meanwhile.
  Result<Value> v = base::ReadJSON(json);
  if (!v.ok()) return nullptr;
  std::shared_ptr<const void> made = make(*v);
  if (made == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // Kept only beside the very value it was made of: an entry written
  // meanwhile has another stamp.
  if (auto it = items.find(key); it != items.end() && it->second.stamp == stamp) {
    it->second.derived = made;
    it->second.derived_type = &type;
  }
  return made;
}

bool Memory::Has(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu);
  return live(key, clock::Unix()) != nullptr;
}

Error Memory::Put(std::string_view key, const Value& value, Duration ttl) {
  std::string json = EncodeJSON(value);
  std::lock_guard<std::mutex> lock(mu);
  Write(key, std::move(json), Expiry(ttl));
  return Error();
}

void Memory::Prune() {
  std::lock_guard<std::mutex> lock(mu);
  Sweep(clock::Unix());
}

size_t Memory::Size() {
  std::lock_guard<std::mutex> lock(mu);
  return items.size();
}

}  // namespace vekplane::cache
