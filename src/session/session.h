#ifndef VEKPLANE_SESSION_SESSION_H_
#define VEKPLANE_SESSION_SESSION_H_

// Session is the per-request view of one browser session: its identifier
// and its data map, which holds the CSRF token under "_token", the flash
// bookkeeping under "_flash" ({"new": [keys], "old": [keys]}) and whatever
// the HTTP layer keeps (the signed-in user, old input, flashed errors). No
// operation touches the store: the Manager reads the session at Start and
// writes it at Save. Values read back from an earlier request are in JSON
// form (every number a double, objects as Maps).
//
// A Session belongs to one request; it is not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace vekplane::session {

class Manager;

// The length of identifiers and CSRF tokens.
inline constexpr size_t kIDLength = 40;

class Session {
 public:
  Session() = default;

  // The value of `key` when present (also when it is null), else `def`.
  Value Get(std::string_view key, Value def = Value()) const;
  // The value of `key` when it is a text, else "".
  std::string GetString(std::string_view key) const;
  // The value of `key` when it is a whole number in int64's range, else
  // none. Values come back from the stored JSON as doubles, so a whole
  // double counts; a fractional one is not an id.
  std::optional<int64_t> GetID(std::string_view key) const;
  // Whether `key` is present with a value other than null.
  bool Has(std::string_view key) const;
  void Put(std::string_view key, Value value);
  void Forget(std::string_view key);
  // A deep copy of the data in JSON form.
  Map All() const;
  // Get, then removes the key.
  Value Pull(std::string_view key, Value def = Value());
  // Sets the value for this request and the next one only: it is removed
  // when the request after the next one starts, unless flashed again.
  void Flash(std::string_view key, Value value);

  // The CSRF token: "_token" when it is a text, else "".
  std::string Token() const;
  // Sets "_token" to a new random text.
  void RegenerateToken();
  // Gives the session a new identifier and a new token; Save deletes the
  // identifier the request started with (only that one, however often this
  // is called).
  void Regenerate();
  // Drops all data but a new token, then Regenerate.
  void Invalidate();

  // The identifier (kIDLength letters and digits).
  std::string ID;

 private:
  friend class Manager;

  std::vector<std::string> flashList(std::string_view kind) const;
  void setFlashList(std::string_view kind, const std::vector<std::string>& list);
  void pushFlash(std::string_view kind, std::string_view key);
  void removeFlash(std::string_view kind, std::string_view key);
  // Drops the keys flashed two requests ago and moves last request's to "old".
  void ageFlashData();

  Map data;
  std::string destroyed;  // an identifier Save deletes; empty when none
  // ID names a session read from the store (not one this request created):
  // Save writes it back only while the store still holds it.
  bool loaded = false;
};

}  // namespace vekplane::session

#endif  // VEKPLANE_SESSION_SESSION_H_
