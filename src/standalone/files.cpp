/*
 * Filesystem helpers for the standalone server. MakeFolders walks up from the target until it
 * reaches a path that exists, then creates the missing ones from the top down. WriteOwnerOnly
 * writes into a private temporary file beside the target, flushes and closes it, and only then
 * renames it over the target, so readers see either the old file or the whole new one. ReadWhole
 * reads to end of file and retries interrupted reads; errors are built by sysError from an action,
 * a path and errno.
 */
#include "standalone/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vekplane::standalone {

namespace {

// Messages read like "create folder /s/app: Not a directory", so the caller learns which path
// failed.
Error sysError(const std::string& action, const std::string& path, int err) {
  return Error(action + " " + path + ": " + std::strerror(err));
}

}  // namespace

// An empty path creates nothing and succeeds.
Error MakeFolders(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error();
  std::vector<std::string> missing;
  std::string d = dir;
  // Example: "/s/app" with only "/" existing collects "/s/app" and then "/s"; "/s" cuts down to
  // "", which ends the walk.
  while (!d.empty()) {
    struct stat st;
    // Any existing entry stops the walk, even a regular file; the mkdir below it then fails and
    // that error is returned.
    if (::stat(d.c_str(), &st) == 0) break;
    missing.push_back(d);
    size_t slash = d.find_last_of('/');
    if (slash == std::string::npos) break;
    d = d.substr(0, slash);
    while (!d.empty() && d.back() == '/') d.pop_back();
  }
  // Reversed, so each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated, since the folder may appear between the stat and the mkdir.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return sysError("create folder", *it, errno);
  }
  return Error();
}

Error WriteOwnerOnly(const std::string& path, const std::string& content) {
  // The temporary file sits in the same folder, so the final rename never crosses filesystems.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) return sysError("create", tmp, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as EIO, so the loop cannot spin forever.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sysError("write", tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the new name never points at data not yet on disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("write", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("write", tmp, err);
  }
  // The rename replaces the target in one step, and the result has the temporary file's 0600 mode.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("write", path, err);
  }
  return Error();
}

bool ReadWhole(const std::string& path, std::string* content) {
  // O_CLOEXEC keeps this descriptor out of any program the process later executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only after open succeeds; a failed open leaves *content as it was.
  content->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace vekplane::standalone
