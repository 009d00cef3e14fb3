#include "cache/store.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "clock/clock.h"
#include "httpx/json.h"

namespace vekplane::cache {

int64_t Expiry(Duration ttl) {
  if (ttl <= Duration::zero()) return 0;
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return clock::Unix() + (seconds < 1 ? 1 : seconds);
}

// The encoder copies bytes above 0x7F as they are, invalid ones too; a
// value holding text from outside would then be stored by SQLite and
// refused by PostgreSQL. Replacing them here makes both stores, and both
// dialects, keep the same valid text (the JSON around the strings is ASCII).
std::string EncodeJSON(const Value& v) {
  std::string json = httpx::Encode(v, httpx::PlainEscaping);
  return base::ValidUTF8(json) ? json : base::ToValidUTF8(json);
}

std::shared_ptr<const void> Store::GetDerivedErased(std::string_view key, const std::type_info&,
                                                    const Derive& make) {
  std::optional<Value> v = Get(key);
  if (!v) return nullptr;
  return make(*v);
}

std::vector<std::optional<std::string>> Store::GetJSONMany(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(GetJSON(k));
  return out;
}

namespace {

// A unit inside this process: the lock's stripe is held by the caller, the
// key stripes by the unit until it ends.
class LocalUnit : public Unit {
 public:
  LocalUnit(Store& on, std::array<std::mutex, kLockStripes>& stripes) : on_(on), stripes_(stripes) {}
  Store& Cache() override { return on_; }
  void LockKeys(std::vector<std::string> keys) override {
    std::vector<size_t> idx;
    for (const std::string& k : keys) idx.push_back(std::hash<std::string_view>()(k) % stripes_.size());
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    for (size_t i : idx) held_.emplace_back(stripes_[i]);
  }

 private:
  Store& on_;
  std::array<std::mutex, kLockStripes>& stripes_;
  std::vector<std::unique_lock<std::mutex>> held_;
};

}  // namespace

std::mutex& Store::LockStripe(int64_t lock) {
  return lock_stripes_[static_cast<uint64_t>(lock) % lock_stripes_.size()];
}

void Store::ExclusiveHere(Store& on, std::optional<int64_t> lock, const std::function<void(Unit&)>& fn) {
  std::unique_lock<std::mutex> held;
  if (lock) held = std::unique_lock<std::mutex>(LockStripe(*lock));
  LocalUnit unit(on, key_stripes_);
  fn(unit);
}

void Store::Exclusive(std::optional<int64_t> lock, const std::function<void(Unit&)>& fn) {
  ExclusiveHere(*this, lock, fn);
}

std::optional<Value> Store::Get(std::string_view key) {
  Value v;
  if (!Get(key, &v)) return std::nullopt;
  return v;
}

bool FromValue(const Value& v, std::string* out) {
  if (v.is_null()) return true;
  const std::string* s = v.if_string();
  if (s == nullptr) return false;
  *out = *s;
  return true;
}

bool FromValue(const Value& v, bool* out) {
  if (v.is_null()) return true;
  const bool* b = v.if_bool();
  if (b == nullptr) return false;
  *out = *b;
  return true;
}

bool FromValue(const Value& v, double* out) {
  if (v.is_null()) return true;
  if (const double* d = v.if_double()) {
    *out = *d;
    return true;
  }
  if (const int64_t* i = v.if_int()) {
    *out = static_cast<double>(*i);
    return true;
  }
  return false;
}

bool FromValue(const Value& v, int64_t* out) {
  if (v.is_null()) return true;
  if (const int64_t* i = v.if_int()) {
    *out = *i;
    return true;
  }
  const double* d = v.if_double();
  // 2^63 itself is out of range; every double below it converts exactly.
  if (d == nullptr || std::trunc(*d) != *d || *d < -9223372036854775808.0 ||
      *d >= 9223372036854775808.0) {
    return false;
  }
  *out = static_cast<int64_t>(*d);
  return true;
}

bool FromValue(const Value& v, Map* out) {
  if (v.is_null()) return true;
  const Map* m = v.if_map();
  if (m == nullptr) return false;
  *out = *m;
  return true;
}

bool FromValue(const Value& v, List* out) {
  if (v.is_null()) return true;
  const List* l = v.if_list();
  if (l == nullptr) return false;
  *out = *l;
  return true;
}

}  // namespace vekplane::cache
