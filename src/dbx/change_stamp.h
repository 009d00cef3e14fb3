#ifndef VEKPLANE_DBX_CHANGE_STAMP_H_
#define VEKPLANE_DBX_CHANGE_STAMP_H_

// ChangeStamp tells, without a statement and without waiting on any lock,
// whether anything has been committed to an SQLite file since an earlier
// reading: by this process or by any other connection (a second `serve`, a
// sqlite3 shell). A cache of database reads keeps the stamp read before its
// read and uses the value only while the stamp reads the same.
//
//   std::shared_ptr<const dbx::ChangeStamp> stamp = dbx::ChangeStamp::ForSqlite(path);
//   std::optional<dbx::ChangeStamp::Value> before = stamp->Read();
//   ... read, keep the value under `before` ...
//   bool fresh = before && stamp->Read() == before;
//
// The reading is the database header's file change counter (bumped by
// every commit in rollback-journal modes) together with the WAL index
// header of the "-shm" file (its change counter, last frame and salts,
// bumped by every commit in WAL mode), both read with pread: one or two
// system calls, no SQLite lock. Any commit changes it; nothing else does,
// so a reading that stays the same means no write has happened in between.
// Commits of this process change it too.
//
// An in-memory database always reads the same (nothing outside the process
// reaches it). A file that cannot be read gives none: treat it as changed.
//
// The descriptors are opened on first use and kept for the life of the
// process: closing a descriptor of a database file would drop the POSIX
// locks that SQLite's own connections in this process hold on it. So one
// ChangeStamp is kept per file (ForSqlite hands out the same one). A
// "-shm" file that has been removed (every connection closed) is opened
// again under its name.
// Thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vekplane::dbx {

class ChangeStamp {
 public:
  using Value = std::array<uint32_t, 6>;

  // The stamp of the SQLite database `database` names (DB_DATABASE: a
  // plain path, ":memory:" or a "file:" URI).
  static std::shared_ptr<const ChangeStamp> ForSqlite(std::string_view database);

  // The current reading; none when the file cannot be read.
  std::optional<Value> Read() const;

  explicit ChangeStamp(std::string file);  // empty: in memory
  ChangeStamp(const ChangeStamp&) = delete;
  ChangeStamp& operator=(const ChangeStamp&) = delete;

 private:
  // The descriptor of `path`, opened once it exists; -1 until then.
  int open(int& fd, const std::string& path) const;

  const std::string file_;
  mutable std::mutex mu_;  // guards opening only
  mutable int db_fd_ = -1;
  mutable int shm_fd_ = -1;
};

}  // namespace vekplane::dbx

#endif  // VEKPLANE_DBX_CHANGE_STAMP_H_
