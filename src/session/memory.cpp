/*
 * Keeps sessions in an unordered map guarded by one mutex, each entry holding a JSON-form copy of
 * the data, the time of its last write and the user id of that write. Read treats an entry last
 * written longer ago than the lifetime as gone and erases it at once. Write and Update stamp the
 * current time and then call CountWrite, which runs Sweep over the whole map once kGCEvery writes
 * have piled up. Sweep and CountWrite assume the caller already holds mu, so each public method
 * that reaches them takes the lock first.
 */
#include "session/memory.h"

#include <utility>

#include "clock/clock.h"

namespace vekplane::session {

Error Memory::Destroy(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = items.find(id);
  if (it != items.end()) items.erase(it);
  return Error();
}

void Memory::Flush() {
  std::lock_guard<std::mutex> lock(mu);
  items = Items();
  writes_ = 0;
}

void Memory::Sweep(std::chrono::nanoseconds max_age) {
  // Entries stamped strictly before now minus max_age are erased, and one stamped exactly at that
  // instant stays; with max_age of one hour, an entry written 61 minutes ago goes.
  Time oldest = clock::Now().Add(-max_age);
  std::erase_if(items, [oldest](const auto& item) { return item.second.at < oldest; });
}

void Memory::GC(std::chrono::nanoseconds max_age) {
  std::lock_guard<std::mutex> lock(mu);
  Sweep(max_age);
}

std::optional<Map> Memory::Read(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = items.find(id);
  if (it == items.end()) return std::nullopt;
  if (it->second.at < clock::Now().Add(-lifetime_)) {
    items.erase(it);
    return std::nullopt;
  }
  // The stored map is already in JSON form, so a plain copy is the fresh
  // copy a round trip would give.
  return it->second.data;
}

Error Memory::Write(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                    std::string_view, std::string_view) {
  // The JSON round trip runs before the lock is taken, so encoding and decoding do not run while
  // other threads wait on mu.
  Map copy = JSONCopy(data);
  std::lock_guard<std::mutex> lock(mu);
  memItem item{std::move(copy), clock::Now(), user_id};
  auto it = items.find(id);
  if (it == items.end()) {
    items.emplace(std::string(id), std::move(item));
  } else {
    it->second = std::move(item);
  }
  CountWrite();
  return Error();
}

Result<bool> Memory::Update(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                            std::string_view, std::string_view) {
  Map copy = JSONCopy(data);
  std::lock_guard<std::mutex> lock(mu);
  auto it = items.find(id);
  // A session that is gone gets nothing written and leaves the write counter unchanged; the caller
  // learns of it through false.
  if (it == items.end()) return false;
  it->second = memItem{std::move(copy), clock::Now(), user_id};
  CountWrite();
  return true;
}

Error Memory::DestroyUserSessions(int64_t user_id, const std::function<bool(const Map&)>& keep) {
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(items, [&](const auto& item) {
    return item.second.user_id == user_id && !keep(item.second.data);
  });
  return Error();
}

void Memory::CountWrite() {
  // The counter resets before the sweep, so the 1024th write sweeps and the next sweep comes 1024
  // writes later; Flush also resets it.
  if (++writes_ >= kGCEvery) {
    writes_ = 0;
    Sweep(lifetime_);
  }
}

size_t Memory::Size() {
  std::lock_guard<std::mutex> lock(mu);
  return items.size();
}

}  // namespace vekplane::session
