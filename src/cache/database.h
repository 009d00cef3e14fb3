#ifndef VEKPLANE_CACHE_DATABASE_H_
#define VEKPLANE_CACHE_DATABASE_H_

// Database is the Store kept in the `cache` table: `key` (the prefix followed
// by the caller's key), `value` (the JSON text) and `expiration` (Unix
// seconds; no expiry is written as 9999999999, and a row holding 0 also
// reads as never expiring). Rows survive restarts. Every operation is one
// statement on the pool, except that a Get meeting an expired row then
// deletes it, only while it is still expired, so a value written in between
// is never lost. Rows whose expiration has passed are also deleted every
// kPruneEvery writes, whatever their prefix, so rows nobody reads again do
// not pile up.
//
// Never use it inside a DB::Transaction: its statements run on the pool,
// which under SQLite the transaction holds. Exclusive is the one way in:
// it runs its function in a transaction of its own and hands it a store
// whose statements run on that transaction.
//
// Thread-safe; the database serialises concurrent writers of one key.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cache/store.h"
#include "dbx/dbx.h"

namespace vekplane::cache {

class Database : public Store {
 public:
  // The expiration written for an entry without expiry.
  static constexpr int64_t kNever = 9999999999;
  // Writes (Put and Add) between two prunes of the table.
  static constexpr int kPruneEvery = 1024;

  // `db` is not owned and must outlive the store.
  Database(dbx::DB* db, std::string prefix) : db(db), prefix(std::move(prefix)) {}

  bool InProcess() const override { return false; }
  bool Add(std::string_view key, const Value& value, Duration ttl) override;
  // Deletes every row of the table, whatever its prefix; errors ignored.
  void Flush() override;
  void Forget(std::string_view key) override;
  std::optional<std::string> GetJSON(std::string_view key) override;
  // True exactly when a live row holding well-formed JSON exists.
  bool Has(std::string_view key) override;
  Error Put(std::string_view key, const Value& value, Duration ttl) override;
  // One SELECT for all the keys.
  std::vector<std::optional<std::string>> GetJSONMany(const std::vector<std::string>& keys) override;
  // One transaction (BEGIN IMMEDIATE under SQLite). Under PostgreSQL it
  // takes pg_advisory_xact_lock(lock) first, and LockKeys takes
  // pg_advisory_xact_lock(kKeyLockSpace, <32-bit FNV-1a of the prefixed
  // key>) for each key, in the order of those numbers; units of one lock in
  // this process queue on a mutex before they take a connection. Under
  // SQLite the write lock already excludes every other unit, and LockKeys
  // takes nothing. When the transaction cannot begin, fn runs on the pool
  // with the exclusion of this process alone.
  void Exclusive(std::optional<int64_t> lock, const std::function<void(Unit&)>& fn) override;

  // Deletes every row whose expiration has passed, whatever its prefix.
  Error Prune();

  // The first key of PostgreSQL's two-key advisory locks taken by LockKeys
  // (the two-key space is apart from the one-key space of the lock ids).
  static constexpr int32_t kKeyLockSpace = 0x76656b31;

 private:
  class Bound;

  std::string Key(std::string_view key) const { return prefix + std::string(key); }
  void CountWrite(dbx::Executor& ex);

  // The operations on an executor: the pool, or a unit's transaction.
  bool AddOn(dbx::Executor& ex, std::string_view key, const Value& value, Duration ttl);
  void FlushOn(dbx::Executor& ex);
  void ForgetOn(dbx::Executor& ex, std::string_view key);
  std::optional<std::string> GetJSONOn(dbx::Executor& ex, std::string_view key);
  Error PutOn(dbx::Executor& ex, std::string_view key, const Value& value, Duration ttl);
  std::vector<std::optional<std::string>> GetJSONManyOn(dbx::Executor& ex, const std::vector<std::string>& keys);
  Error PruneOn(dbx::Executor& ex);

  dbx::DB* const db;
  const std::string prefix;
  std::atomic<int> writes_{0};  // writes since the last prune
};

}  // namespace vekplane::cache

#endif  // VEKPLANE_CACHE_DATABASE_H_
