#include "dbx/change_stamp.h"

#include "base/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>

namespace vekplane::dbx {
namespace {

// The file a database text names; empty for an in-memory database.
std::string FileOf(std::string_view database) {
  if (database == ":memory:" || database.find("mode=memory") != std::string_view::npos) return "";
  if (!database.starts_with("file:")) return std::string(database.substr(0, database.find('?')));
  std::string_view rest = database.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    rest.remove_prefix(slash);
  }
  // Percent escapes in the path.
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int h = base::HexValue(rest[i + 1]), l = base::HexValue(rest[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += rest[i];
  }
  return out;
}

uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t Native32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::shared_ptr<const ChangeStamp> ChangeStamp::ForSqlite(std::string_view database) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const ChangeStamp>, std::less<>> stamps;
  std::string file = FileOf(database);
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<const ChangeStamp>& s = stamps[file];
  if (!s) s = std::make_shared<const ChangeStamp>(file);
  return s;
}

ChangeStamp::ChangeStamp(std::string file) : file_(std::move(file)) {}

int ChangeStamp::open(int& fd, const std::string& path) const {
  std::atomic_ref<int> at(fd);
  int have = at.load(std::memory_order_acquire);
  if (have >= 0) return have;
  std::lock_guard<std::mutex> lock(mu_);
  have = at.load(std::memory_order_relaxed);
  if (have >= 0) return have;
  have = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (have >= 0) at.store(have, std::memory_order_release);
  return have;
}

std::optional<ChangeStamp::Value> ChangeStamp::Read() const {
  Value v{};
  if (file_.empty()) return v;
  int db = open(db_fd_, file_);
  if (db < 0) return std::nullopt;
  // The header: bytes 18 and 19 are 2 in WAL mode, 24..27 the change counter.
  unsigned char header[28];
  ssize_t n = ::pread(db, header, sizeof header, 0);
  if (n == 0) return v;  // not written yet: an empty database
  if (n != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  v[0] = Big32(header + 24);
  if (header[18] != 2 && header[19] != 2) return v;
  // The first copy of the WAL index header, in the writer's byte order:
  // iChange at 8, isInit at 12, mxFrame at 16, the salts at 32 and 36.
  int shm = open(shm_fd_, file_ + "-shm");
  if (shm < 0) return std::nullopt;
  unsigned char wal[40];
  n = ::pread(shm, wal, sizeof wal, 0);
  if (n != static_cast<ssize_t>(sizeof wal)) return std::nullopt;
  // The last connection to the file removes the "-shm" file, and the next
  // one makes a new one: read that one from now on. The old descriptor is
  // left open (a reader may still be using it), which happens only when
  // this process had no connection open.
  struct stat st;
  if (::fstat(shm, &st) != 0 || st.st_nlink == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    std::atomic_ref<int>(shm_fd_).compare_exchange_strong(shm, -1);
    return std::nullopt;
  }
  v[1] = Native32(wal + 8);
  v[2] = wal[12];
  v[3] = Native32(wal + 16);
  v[4] = Native32(wal + 32);
  v[5] = Native32(wal + 36);
  return v;
}

}  // namespace vekplane::dbx
