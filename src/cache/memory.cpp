#include "cache/memory.h"

#include <utility>

#include "clock/clock.h"

namespace vekplane::cache {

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
  auto it = items.find(key);
  if (it == items.end()) {
    items.emplace(std::string(key), memEntry{std::move(json), expires});
  } else {
    it->second = memEntry{std::move(json), expires};
  }
  if (++writes_ >= kSweepEvery) Sweep(clock::Unix());
}

void Memory::Sweep(int64_t now) {
  writes_ = 0;
  std::erase_if(items, [now](const auto& item) { return !Live(item.second.expires, now); });
}

bool Memory::Add(std::string_view key, const Value& value, Duration ttl) {
  std::string json = EncodeJSON(value);
  std::lock_guard<std::mutex> lock(mu);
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
