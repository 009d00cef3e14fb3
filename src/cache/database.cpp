#include "cache/database.h"

#include "clock/clock.h"

namespace vekplane::cache {

namespace {

// The expiration column's value for an entry written now with `ttl`.
int64_t StoredExpiry(Duration ttl) {
  int64_t e = Expiry(ttl);
  return e == 0 ? Database::kNever : e;
}

}  // namespace

void Database::CountWrite() {
  if (writes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kPruneEvery) {
    writes_.store(0, std::memory_order_relaxed);
    (void)Prune();
  }
}

bool Database::Add(std::string_view key, const Value& value, Duration ttl) {
  // One statement, so the database decides between concurrent adders: the
  // insert wins on a new key, the update only over a row that has expired,
  // and a live row is left alone (no row written).
  Result<dbx::ExecResult> r = db->Exec(
      db->Pool(),
      "INSERT INTO cache (key, value, expiration) VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value, expiration = excluded.expiration "
      "WHERE cache.expiration <> 0 AND cache.expiration <= ?",
      {Key(key), EncodeJSON(value), StoredExpiry(ttl), clock::Unix()});
  if (!r.ok()) return false;
  CountWrite();
  return r->RowsAffected > 0;
}

void Database::Flush() { (void)db->Exec(db->Pool(), "DELETE FROM cache"); }

void Database::Forget(std::string_view key) {
  (void)db->Exec(db->Pool(), "DELETE FROM cache WHERE key = ?", {Key(key)});
}

std::optional<std::string> Database::GetJSON(std::string_view key) {
  std::string k = Key(key);
  Result<std::optional<dbx::Row>> row =
      db->First(db->Pool(), "SELECT value, expiration FROM cache WHERE key = ?", {k});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  int64_t now = clock::Unix();
  if (!Live((*row)->Int64("expiration"), now)) {
    // Only while still expired: a Put or Add since the SELECT must survive.
    (void)db->Exec(db->Pool(),
                   "DELETE FROM cache WHERE key = ? AND expiration <> 0 AND expiration <= ?",
                   {k, now});
    return std::nullopt;
  }
  return (*row)->String("value");
}

bool Database::Has(std::string_view key) {
  std::optional<std::string> text = GetJSON(key);
  return text && base::ReadJSON(*text).ok();
}

Error Database::Put(std::string_view key, const Value& value, Duration ttl) {
  Result<dbx::ExecResult> r = db->Exec(
      db->Pool(),
      "INSERT INTO cache (key, value, expiration) VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value, expiration = excluded.expiration",
      {Key(key), EncodeJSON(value), StoredExpiry(ttl)});
  if (!r.ok()) return r.error();
  CountWrite();
  return Error();
}

Error Database::Prune() {
  return db->Exec(db->Pool(), "DELETE FROM cache WHERE expiration <> 0 AND expiration <= ?",
                  {clock::Unix()})
      .error();
}

}  // namespace vekplane::cache
