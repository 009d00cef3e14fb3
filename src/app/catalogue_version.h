#ifndef VEKPLANE_APP_CATALOGUE_VERSION_H_
#define VEKPLANE_APP_CATALOGUE_VERSION_H_

// CatalogueVersion tells the caches of the viewer decisions' reads (the
// stream-auth catalogue, the access-token memo) whether a value read after a
// mark may be stale. The catalogue is what those decisions read: channels
// with their transcode profiles, bouquets and their channel links, lines
// (access_tokens) and their bouquet links.
//
//   CatalogueVersion::Mark before = app->Catalogue.Now();  // before the read
//   ... read, keep the value under `before` ...
//   bool fresh = app->Catalogue.Fresh(kept.before);
//
// A mark goes stale
//   - at every Bump: each use case that writes a catalogue table bumps once
//     its write has committed (a failed write may bump too: that costs a
//     read, never a stale answer), before it forgets cache entries or syncs
//     MediaMTX, so a decision that follows either sees the bump or reads
//     after the commit;
//   - on a database file (SQLite), at every commit to the file by any
//     connection, of this process or another one (a second `serve`, a
//     sqlite3 shell), through dbx::ChangeStamp; a file that cannot be read
//     counts as changed.
// Another process's writes to a shared PostgreSQL database are not seen:
// the caches bound the life of their entries by the cache time instead.
//
// Thread-safe. Now, Fresh and Bumps run no statement and take no lock (they
// may be called inside a NonBlockingScope); WatchFile is called once, before
// use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "dbx/change_stamp.h"

namespace vekplane::app {

class CatalogueVersion {
 public:
  struct Mark {
    uint64_t Version = 0;
    std::optional<dbx::ChangeStamp::Value> File;  // with a watched file only
  };

  CatalogueVersion() = default;
  CatalogueVersion(const CatalogueVersion&) = delete;
  CatalogueVersion& operator=(const CatalogueVersion&) = delete;

  // Makes commits to the file `stamp` reads stale marks too.
  void WatchFile(std::shared_ptr<const dbx::ChangeStamp> stamp) { file_ = std::move(stamp); }

  // Makes every mark taken so far stale.
  void Bump() { version_.fetch_add(1, std::memory_order_acq_rel); }
  // Bumps once `written` (the outcome of a write) is in, and gives it back,
  // failed or not: a failed commit may still have reached the database.
  //
  //   VEK_RETURN_IF_ERROR(app->Catalogue.AfterWrite(app->Q.Transaction(...)));
  template <class T>
  T AfterWrite(T written) {
    Bump();
    return written;
  }

  Mark Now() const;
  // Whether nothing has been written since `m` was taken.
  bool Fresh(const Mark& m) const;

  // The count of bumps alone, without reading the file: for a cache that
  // leaves another process's writes to its cache time (a plain load, for
  // the hottest paths).
  uint64_t Bumps() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> version_{1};
  std::shared_ptr<const dbx::ChangeStamp> file_;
};

}  // namespace vekplane::app

#endif  // VEKPLANE_APP_CATALOGUE_VERSION_H_
