#ifndef VEKPLANE_SESSION_STORE_H_
#define VEKPLANE_SESSION_STORE_H_

// Store keeps session data between requests under the session identifier.
// Data travels in its JSON form: what Read returns is what a JSON round trip
// of the written data gives (objects as Maps, every number as a double).
//
// Thread-safety: every Store may be used from any number of threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"

namespace vekplane::session {

class Store {
 public:
  virtual ~Store() = default;

  // Deletes the session.
  virtual Error Destroy(std::string_view id) = 0;
  // Deletes every session.
  virtual void Flush() = 0;
  // Deletes every session last written longer ago than `max_age`.
  virtual void GC(std::chrono::nanoseconds max_age) = 0;
  // The session's data; none when it is unknown, expired or unreadable.
  virtual std::optional<Map> Read(std::string_view id) = 0;
  // Stores the data and stamps the time of the write, inserting the session
  // when it is not stored: for a session the request created.
  virtual Error Write(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                      std::string_view ip_address, std::string_view user_agent) = 0;
  // Writes as Write does, but only while the session is still stored, in one
  // atomic step: false, and nothing written, when it was destroyed (or
  // flushed or removed as expired) since it was read. For a session read
  // from the store, so that a request that read it before another request
  // signed it out cannot bring it back.
  virtual Result<bool> Update(std::string_view id, const Map& data,
                              std::optional<int64_t> user_id, std::string_view ip_address,
                              std::string_view user_agent) = 0;
  // Deletes every session whose last write named `user_id`, except those
  // whose data `keep` accepts: for ending a user's other sessions when
  // their password changes. A request that read one of them before keeps
  // it deleted (Update finds nothing).
  virtual Error DestroyUserSessions(int64_t user_id,
                                    const std::function<bool(const Map&)>& keep) = 0;
};

// The value of `key` in session data when it is a whole number in int64's
// range, else none. Data read back from the store holds numbers as
// doubles, so a whole double counts; a fractional one is not an id.
std::optional<int64_t> IDOf(const Map& data, std::string_view key);

// The JSON text of session data.
std::string EncodeData(const Map& data);
// Session data from its JSON text; none unless the text is a JSON object.
std::optional<Map> DecodeData(std::string_view json);
// A deep copy of `data` in its JSON form (a JSON round trip).
Map JSONCopy(const Map& data);

}  // namespace vekplane::session

#endif  // VEKPLANE_SESSION_STORE_H_
