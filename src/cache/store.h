#ifndef VEKPLANE_CACHE_STORE_H_
#define VEKPLANE_CACHE_STORE_H_

// Store keeps short-lived values under text keys with a time to live. Values
// are held as JSON text: Put encodes a Value with the system's JSON writer,
// Get decodes the text back, either into a Value (objects as Maps, every
// number as a double, null as a null Value) or into a typed destination
// through the FromValue customisation point:
//
//   cache.Put("stream:status", status.ToValue(), std::chrono::seconds(5));
//   ServerStatus s;
//   if (cache.Get("stream:status", &s)) ...
//
//   // A record decodes by an overload found next to it (argument-dependent
//   // lookup); it returns false when the value has the wrong shape.
//   bool FromValue(const Value& v, ServerStatus* out);
//
// An entry is live while it has no expiry or the current Unix second is
// below its expiry; an entry that is not live reads as missing. Get, Has and
// Add never report errors: a store failure reads as a miss.
//
// Thread-safety: every Store may be used from any number of threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"
#include "base/value.h"

namespace vekplane::cache {

// A time to live; zero or less means the entry never expires.
using Duration = std::chrono::nanoseconds;

// The expiry of an entry written now with `ttl`, in Unix seconds: 0 (never)
// for a TTL of zero or less, else the current Unix second plus the TTL's
// whole seconds, at least one (500 ms and 1.9 s give now + 1, 2.9 s now + 2).
int64_t Expiry(Duration ttl);
// Whether an entry with `expires` (0 = never) is live at Unix second `now`.
inline bool Live(int64_t expires, int64_t now) { return expires == 0 || now < expires; }

// The JSON text stored for a value; always valid UTF-8, every invalid byte
// of a text replaced by U+FFFD.
std::string EncodeJSON(const Value& v);

class Store;

// Mutexes per table of Store::Exclusive's stripes inside one process.
inline constexpr size_t kLockStripes = 64;

// What the function given to Store::Exclusive runs on. Used by that
// function's thread only, and only while it runs.
class Unit {
 public:
  virtual ~Unit() = default;
  // The store the unit's operations must run on: for a database store, one
  // bound to the unit's transaction (the store's own pool would wait for
  // the connection the transaction holds, under SQLite).
  virtual Store& Cache() = 0;
  // Holds `keys` exclusively for the rest of the unit, against every other
  // unit that locks one of them, in this process and in every process that
  // shares the store. Call it at most once per unit, with all the keys at
  // once: they are taken in one fixed order, so units never wait on each
  // other in a circle.
  virtual void LockKeys(std::vector<std::string> keys) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Whether the store keeps its entries in this process's memory: its
  // operations then never wait on I/O (a database store's do).
  virtual bool InProcess() const = 0;

  // Stores the value only when the key has no live entry; true when it
  // stored. Atomic against concurrent writers of the same key: of several
  // callers adding one key at the same moment exactly one gets true.
  virtual bool Add(std::string_view key, const Value& value, Duration ttl) = 0;
  // Removes every entry.
  virtual void Flush() = 0;
  // Removes the key's entry, if any.
  virtual void Forget(std::string_view key) = 0;
  // The JSON text of the key's live entry; none when there is none.
  virtual std::optional<std::string> GetJSON(std::string_view key) = 0;
  // Whether a live entry exists.
  virtual bool Has(std::string_view key) = 0;
  // Stores the value, replacing any entry of the key; a store failure is
  // returned and leaves the previous entry as it was.
  virtual Error Put(std::string_view key, const Value& value, Duration ttl) = 0;

  // The JSON texts of the keys' live entries, in the order of `keys`; none
  // for a key without one. Each entry is read as GetJSON reads it; a
  // database store reads them all with one statement.
  virtual std::vector<std::optional<std::string>> GetJSONMany(const std::vector<std::string>& keys);

  // Runs `fn` as one unit of work: against every other unit of the same
  // `lock` (an id chosen by the caller; none takes no lock but the unit's
  // LockKeys), in this process and in every process sharing the store, and,
  // for a database store, inside one transaction (on PostgreSQL holding a
  // transaction-scoped advisory lock on the id, on SQLite the file's write
  // lock, so units of every lock there run one at a time). A store held in
  // the process excludes with a mutex per lock stripe. `fn` must run every
  // operation on the unit's Cache(), must not start another unit, and
  // cannot fail: when the transaction cannot begin, or its commit fails,
  // fn's writes are run, or lost, as a failing store's are. A unit of
  // another `lock` whose keys are the same is excluded only by LockKeys.
  virtual void Exclusive(std::optional<int64_t> lock, const std::function<void(Unit&)>& fn);

  // The live entry as a dynamic value; none when there is none or its text
  // does not decode.
  std::optional<Value> Get(std::string_view key);
  // Decodes the live entry into `dest`. False when there is no live entry or
  // it does not decode into T; the entry stays in place either way, and
  // `dest` may be partly filled after a false.
  template <class T>
  bool Get(std::string_view key, T* dest);

  // The live entry made into a T by `make`, a callable taking the decoded
  // value and returning std::shared_ptr<const T>; null when there is no
  // live entry, its text does not decode or `make` returns null. `make`
  // must depend on the value alone: a store held in memory keeps what it
  // made beside the entry and hands it out again until the entry is
  // replaced, removed or expires, so a lookup costs no decoding.
  template <class T, class F>
  std::shared_ptr<const T> GetDerived(std::string_view key, F&& make);

 protected:
  using Derive = std::function<std::shared_ptr<const void>(const Value&)>;
  // GetDerived without its type. This one decodes on every call; `type`
  // tells apart what different callers make of one entry.
  virtual std::shared_ptr<const void> GetDerivedErased(std::string_view key, const std::type_info& type,
                                                       const Derive& make);

  // Exclusive inside this process alone: a mutex per stripe of lock ids,
  // and LockKeys by a mutex per stripe of keys (taken in stripe order).
  // `on` is the store the unit's operations run on.
  void ExclusiveHere(Store& on, std::optional<int64_t> lock, const std::function<void(Unit&)>& fn);
  std::mutex& LockStripe(int64_t lock);

 private:
  // Each serialises the units of the lock ids (or, below, the keys) that
  // fall on it; they guard no memory of the store.
  std::array<std::mutex, kLockStripes> lock_stripes_;
  std::array<std::mutex, kLockStripes> key_stripes_;
};

// ---- FromValue: decoding a Value read from JSON into a typed destination.
// Each returns false when the value has another shape. A null value decodes
// into any destination and leaves it unchanged (as Go's decoder does).

inline bool FromValue(const Value& v, Value* out) {
  *out = v;
  return true;
}
bool FromValue(const Value& v, std::string* out);
bool FromValue(const Value& v, bool* out);
bool FromValue(const Value& v, double* out);
// Only a whole number within range.
bool FromValue(const Value& v, int64_t* out);
bool FromValue(const Value& v, Map* out);
bool FromValue(const Value& v, List* out);

template <class T>
bool FromValue(const Value& v, std::vector<T>* out);
template <class T, class C>
bool FromValue(const Value& v, std::map<std::string, T, C>* out);

template <class T>
bool FromValue(const Value& v, std::vector<T>* out) {
  if (v.is_null()) return true;
  const List* l = v.if_list();
  if (l == nullptr) return false;
  std::vector<T> items(l->size());
  for (size_t i = 0; i < l->size(); ++i) {
    if (!FromValue((*l)[i], &items[i])) return false;
  }
  *out = std::move(items);
  return true;
}

template <class T, class C>
bool FromValue(const Value& v, std::map<std::string, T, C>* out) {
  if (v.is_null()) return true;
  const Map* m = v.if_map();
  if (m == nullptr) return false;
  std::map<std::string, T, C> items;
  for (const auto& [k, elem] : *m) {
    if (!FromValue(elem, &items[k])) return false;
  }
  *out = std::move(items);
  return true;
}

// ---- ToValue: what Remember stores for a computed value. Anything a Value
// can be built from converts as is; records add an overload beside them.
template <class T>
  requires std::is_constructible_v<Value, const T&>
Value ToValue(const T& v) {
  return Value(v);
}

template <class T>
bool Store::Get(std::string_view key, T* dest) {
  std::optional<std::string> text = GetJSON(key);
  if (!text) return false;
  Result<Value> v = base::ReadJSON(*text);
  if (!v.ok()) return false;
  return FromValue(*v, dest);
}

template <class T, class F>
std::shared_ptr<const T> Store::GetDerived(std::string_view key, F&& make) {
  Derive erased = [&make](const Value& v) -> std::shared_ptr<const void> { return make(v); };
  return std::static_pointer_cast<const T>(GetDerivedErased(key, typeid(T), erased));
}

// The cached value of `key` when the store has a live one that decodes into
// T; else the value `compute` (a callable taking nothing and returning
// Result<T>) computes, stored with `ttl` and returned. A compute error is
// returned and nothing is stored; a failing Put is ignored. Takes no lock:
// callers that miss at the same moment each compute, and the last Put wins.
// On a hit the value comes back in its JSON form (a computed Map of integers
// comes back with doubles).
template <class T, class F>
Result<T> Remember(Store& store, std::string_view key, Duration ttl, F&& compute) {
  T cached{};
  if (store.Get(key, &cached)) return cached;
  Result<T> fresh = compute();
  if (!fresh.ok()) return fresh;
  (void)store.Put(key, ToValue(*fresh), ttl);
  return fresh;
}

}  // namespace vekplane::cache

#endif  // VEKPLANE_CACHE_STORE_H_
