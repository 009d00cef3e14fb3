#ifndef VEKPLANE_DBX_WATCH_H_
#define VEKPLANE_DBX_WATCH_H_

// Write generations of watched tables: what a cache of database reads keys
// its entries on so that this process's writes make them stale at once.
//
//   const std::atomic<uint64_t>& gen = dbx::WatchTables(db, {"channels", "bouquets"});
//   uint64_t before = gen.load();   // taken before the read
//   ... read, keep the value under `before` ...
//   bool fresh = kept.generation == gen.load();
//
// The generation grows after every statement of `db` that may write a
// watched table (any statement not starting with SELECT that names one as
// a whole word, in any case: module writes and raw SQL alike) and again
// when the transaction holding such a statement has ended, so a value read
// before the commit and kept under a generation taken before it is stale.
// Only this process's statements on this DB count; another process's
// writes are not seen.
//
// Thread-safe. The counter lives as long as `db`.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dbx/dbx.h"

namespace vekplane::dbx {

// Adds `tables` to db's watched set and returns its write generation.
const std::atomic<uint64_t>& WatchTables(DB& db, const std::vector<std::string>& tables);

}  // namespace vekplane::dbx

#endif  // VEKPLANE_DBX_WATCH_H_
