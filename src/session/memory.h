#ifndef VEKPLANE_SESSION_MEMORY_H_
#define VEKPLANE_SESSION_MEMORY_H_

// Memory is the session Store held in a map inside the process; everything
// is lost when the process ends. Of the user id, address and user agent
// given to Write only the user id is kept (for DestroyUserSessions). A
// session last written longer ago than the lifetime reads as not found and
// is removed, and every kGCEvery writes the whole map is swept of such
// sessions, so the map never holds sessions that can no longer be used.
//
// Thread-safe: one mutex guards the map; data is copied in and out, so no two
// requests share a data map.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/time.h"
#include "session/store.h"

namespace vekplane::session {

class Memory : public Store {
 public:
  // Writes between two sweeps of the whole map.
  static constexpr int kGCEvery = 1024;

  explicit Memory(std::chrono::nanoseconds lifetime) : lifetime_(lifetime) {}

  Error Destroy(std::string_view id) override;  // never fails
  void Flush() override;
  void GC(std::chrono::nanoseconds max_age) override;
  std::optional<Map> Read(std::string_view id) override;
  Error Write(std::string_view id, const Map& data, std::optional<int64_t> user_id,
              std::string_view ip_address, std::string_view user_agent) override;  // never fails
  Result<bool> Update(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                      std::string_view ip_address, std::string_view user_agent) override;
  Error DestroyUserSessions(int64_t user_id,
                            const std::function<bool(const Map&)>& keep) override;  // never fails

  // Sessions held, expired ones not yet removed included.
  size_t Size();

 private:
  struct memItem {
    Map data;  // a private copy in JSON form
    Time at;   // the last write
    std::optional<int64_t> user_id;  // of the last write
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Items = std::unordered_map<std::string, memItem, Hash, std::equal_to<>>;

  void Sweep(std::chrono::nanoseconds max_age);  // requires mu
  void CountWrite();                             // requires mu; sweeps every kGCEvery writes

  const std::chrono::nanoseconds lifetime_;
  std::mutex mu;
  Items items;      // guarded by mu
  int writes_ = 0;  // guarded by mu: writes since the last sweep
};

}  // namespace vekplane::session

#endif  // VEKPLANE_SESSION_MEMORY_H_
