/*
 * Database is a Store kept in a SQL table named cache, with columns key, value and expiration.
 * Each operation has an On form that takes an Executor. The public methods run that form on the
 * pool, and inside Exclusive a Bound store runs it on the unit's transaction. Puts and successful
 * Adds count toward a periodic prune of expired rows. Exclusive serializes units on an optional
 * lock number: under PostgreSQL it uses an in-process mutex stripe and an advisory transaction
 * lock, and TxUnit::LockKeys adds per-key advisory locks. When fn is never reached, it falls back
 * to ExclusiveHere.
 */
#include "cache/database.h"

#include <algorithm>

#include "clock/clock.h"

namespace vekplane::cache {

namespace {

// The expiration column's value for an entry written now with `ttl`.
int64_t StoredExpiry(Duration ttl) {
  int64_t e = Expiry(ttl);
  // A zero from Expiry is stored as kNever.
  return e == 0 ? Database::kNever : e;
}

// 32-bit FNV-1a: the same number for a key in every process and build.
int32_t KeyHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  // The cast gives a 32-bit signed number, matching the CAST AS integer argument of the key lock.
  return static_cast<int32_t>(h);
}

}  // namespace

// The store as seen from inside one unit: every operation on the unit's
// transaction.
class Database::Bound : public Store {
 public:
  // Holds a reference to the transaction, so it is used only while Exclusive's transaction
  // callback runs.
  Bound(Database* d, dbx::Executor& tx) : d_(d), tx_(tx) {}
  bool InProcess() const override { return false; }
  bool Add(std::string_view key, const Value& value, Duration ttl) override { return d_->AddOn(tx_, key, value, ttl); }
  void Flush() override { d_->FlushOn(tx_); }
  void Forget(std::string_view key) override { d_->ForgetOn(tx_, key); }
  std::optional<std::string> GetJSON(std::string_view key) override { return d_->GetJSONOn(tx_, key); }
  bool Has(std::string_view key) override {
    std::optional<std::string> text = GetJSON(key);
    // The text must also parse as JSON, so a stored value that fails to parse counts as absent.
    return text && base::ReadJSON(*text).ok();
  }
  Error Put(std::string_view key, const Value& value, Duration ttl) override { return d_->PutOn(tx_, key, value, ttl); }
  std::vector<std::optional<std::string>> GetJSONMany(const std::vector<std::string>& keys) override {
    return d_->GetJSONManyOn(tx_, keys);
  }

 private:
  Database* d_;
  dbx::Executor& tx_;
};

namespace {

class TxUnit : public Unit {
 public:
  TxUnit(Store& on, dbx::DB* db, dbx::Executor& tx, const std::string& prefix)
      : on_(on), db_(db), tx_(tx), prefix_(prefix) {}
  Store& Cache() override { return on_; }
  void LockKeys(std::vector<std::string> keys) override {
    if (!db_->IsPostgres()) return;  // the write transaction excludes every other unit
    std::vector<int32_t> hashes;
    for (const std::string& k : keys) hashes.push_back(KeyHash(prefix_ + k));
    // Sorting and removing duplicates means every unit takes its locks in ascending order, so
    // units locking overlapping keys queue instead of each holding a lock the other waits for; a
    // key given twice is locked once.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (int32_t h : hashes) {
      (void)db_->First(tx_, "SELECT pg_advisory_xact_lock(CAST(? AS integer), CAST(? AS integer))",
                       {int64_t{Database::kKeyLockSpace}, int64_t{h}});
    }
  }

 private:
  Store& on_;
  dbx::DB* db_;
  dbx::Executor& tx_;
  const std::string& prefix_;
};

}  // namespace

void Database::CountWrite(dbx::Executor& ex) {
  // When the count reaches kPruneEvery, it resets and a prune runs on the same executor, inside
  // the caller's transaction when one is used; the prune's error is ignored.
  if (writes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kPruneEvery) {
    writes_.store(0, std::memory_order_relaxed);
    (void)PruneOn(ex);
  }
}

bool Database::AddOn(dbx::Executor& ex, std::string_view key, const Value& value, Duration ttl) {
  // One statement, so the database decides between concurrent adders: the
  // insert wins on a new key, the update only over a row that has expired,
  // and a live row is left alone (no row written).
  Result<dbx::ExecResult> r = db->Exec(
      ex,
      "INSERT INTO cache (key, value, expiration) VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value, expiration = excluded.expiration "
      "WHERE cache.expiration <> 0 AND cache.expiration <= ?",
      {Key(key), EncodeJSON(value), StoredExpiry(ttl), clock::Unix()});
  if (!r.ok()) return false;
  CountWrite(ex);
  // Example: an absent key is inserted, which affects 1 row and returns true; an expired row is
  // updated, which also returns true; a live row, or one whose expiration is 0, is left alone and
  // returns false. A statement error also returns false.
  return r->RowsAffected > 0;
}

void Database::FlushOn(dbx::Executor& ex) { (void)db->Exec(ex, "DELETE FROM cache"); }

void Database::ForgetOn(dbx::Executor& ex, std::string_view key) {
  (void)db->Exec(ex, "DELETE FROM cache WHERE key = ?", {Key(key)});
}

std::optional<std::string> Database::GetJSONOn(dbx::Executor& ex, std::string_view key) {
  std::string k = Key(key);
  Result<std::optional<dbx::Row>> row = db->First(ex, "SELECT value, expiration FROM cache WHERE key = ?", {k});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  int64_t now = clock::Unix();
  // An expired row reads as missing, and the conditional DELETE below removes it.
  if (!Live((*row)->Int64("expiration"), now)) {
    // Only while still expired: a Put or Add since the SELECT must survive.
    (void)db->Exec(ex, "DELETE FROM cache WHERE key = ? AND expiration <> 0 AND expiration <= ?", {k, now});
    return std::nullopt;
  }
  return (*row)->String("value");
}

std::vector<std::optional<std::string>> Database::GetJSONManyOn(dbx::Executor& ex,
                                                                const std::vector<std::string>& keys) {
  // The output has one slot per requested key, in the same order; any slot not filled stays
  // nullopt.
  std::vector<std::optional<std::string>> out(keys.size());
  if (keys.empty()) return out;
  std::string sql = "SELECT key, value, expiration FROM cache WHERE key IN (";
  dbx::Args args;
  for (size_t i = 0; i < keys.size(); ++i) {
    // One placeholder per key, for example "IN (?, ?, ?)" for three keys.
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(Key(keys[i]));
  }
  sql += ")";
  Result<std::vector<dbx::Row>> rows = db->Query(ex, sql, args);
  // A failed query makes every key read as missing.
  if (!rows.ok()) return out;
  // Expired rows read as missing; the periodic prune removes them.
  const int64_t now = clock::Unix();
  for (const dbx::Row& row : *rows) {
    if (!Live(row.Int64("expiration"), now)) continue;
    const std::string k = row.String("key");
    for (size_t i = 0; i < keys.size(); ++i) {
      // A row fills every slot whose key matches its text after the prefix's length, so a key
      // listed twice gets the value in both slots.
      if (k.size() == prefix.size() + keys[i].size() && k.compare(prefix.size(), std::string::npos, keys[i]) == 0) {
        out[i] = row.String("value");
      }
    }
  }
  return out;
}

Error Database::PutOn(dbx::Executor& ex, std::string_view key, const Value& value, Duration ttl) {
  // Unlike AddOn, this overwrites a live row too.
  Result<dbx::ExecResult> r = db->Exec(
      ex,
      "INSERT INTO cache (key, value, expiration) VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value, expiration = excluded.expiration",
      {Key(key), EncodeJSON(value), StoredExpiry(ttl)});
  if (!r.ok()) return r.error();
  CountWrite(ex);
  return Error();
}

Error Database::PruneOn(dbx::Executor& ex) {
  // Rows with expiration 0 are never pruned.
  return db->Exec(ex, "DELETE FROM cache WHERE expiration <> 0 AND expiration <= ?", {clock::Unix()}).error();
}

// The public operations run their On forms on the pool, outside any unit.
bool Database::Add(std::string_view key, const Value& value, Duration ttl) {
  return AddOn(db->Pool(), key, value, ttl);
}
void Database::Flush() { FlushOn(db->Pool()); }
void Database::Forget(std::string_view key) { ForgetOn(db->Pool(), key); }
std::optional<std::string> Database::GetJSON(std::string_view key) { return GetJSONOn(db->Pool(), key); }
std::vector<std::optional<std::string>> Database::GetJSONMany(const std::vector<std::string>& keys) {
  return GetJSONManyOn(db->Pool(), keys);
}

bool Database::Has(std::string_view key) {
  std::optional<std::string> text = GetJSON(key);
  return text && base::ReadJSON(*text).ok();
}

Error Database::Put(std::string_view key, const Value& value, Duration ttl) {
  return PutOn(db->Pool(), key, value, ttl);
}

Error Database::Prune() { return PruneOn(db->Pool()); }

void Database::Exclusive(std::optional<int64_t> lock, const std::function<void(Unit&)>& fn) {
  const bool pg = db->IsPostgres();
  // Under PostgreSQL the waiters of one lock queue here, each without a
  // connection; under SQLite the one connection already queues them.
  std::unique_lock<std::mutex> local;
  // The stripe is taken before the transaction begins, so a waiter holds no connection while it
  // waits.
  if (pg && lock) local = std::unique_lock<std::mutex>(LockStripe(*lock));
  bool ran = false;
  (void)db->Transaction([&](dbx::Executor& tx) -> Error {
    if (pg && lock) {
      // The advisory lock lasts until the transaction ends.
      VEK_RETURN_IF_ERROR(db->First(tx, "SELECT pg_advisory_xact_lock(CAST(? AS bigint))", {*lock}).error());
    }
    Bound bound(this, tx);
    TxUnit unit(bound, db, tx, prefix);
    // ran marks that fn was reached: a failure before this point, such as starting the transaction
    // or taking the lock, falls through to ExclusiveHere, while a later failure skips the
    // fallback.
    ran = true;
    fn(unit);
    return Error();
  });
  if (ran) return;
  // The stripe mutex is released before the fallback runs.
  local = std::unique_lock<std::mutex>();
  ExclusiveHere(*this, lock, fn);
}

}  // namespace vekplane::cache
