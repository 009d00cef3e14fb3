#include "app/owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace vekplane::app {

namespace {

// The trimmed content; none when the file cannot be read or is blank.
std::optional<std::string> readValue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string value(base::TrimSpace(content.str()));
  if (value.empty()) return std::nullopt;
  return value;
}

Error fail(std::string_view what, const std::string& action, const std::string& path, int err) {
  return Error(std::string(what) + ": " + action + " " + path + ": " + std::strerror(err));
}

// Writes `content` to a new owner-only file beside `path` and returns its name.
Result<std::string> writeTemp(std::string_view what, const std::string& path,
                              const std::string& content) {
  std::string tmpl = path + ".XXXXXX";
  int fd = mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return fail(what, "create", tmpl, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      unlink(tmpl.c_str());
      return fail(what, "write", tmpl, err);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return fail(what, "write", tmpl, err);
  }
  return tmpl;
}

// Creates the missing folders of `dir`, each 0755 (less what the umask takes).
Error makeFolders(std::string_view what, const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path d = dir; !d.empty() && !std::filesystem::exists(d, ec);
       d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return fail(what, "create folder", it->string(), errno);
  }
  return Error();
}

}  // namespace

Result<std::string> ReadOrCreateOwnerFile(const std::string& path, std::string_view what,
                                          const std::function<std::string()>& make) {
  if (std::optional<std::string> value = readValue(path)) return *value;

  VEK_RETURN_IF_ERROR(makeFolders(what, std::filesystem::path(path).parent_path()));
  const std::string value = make();
  VEK_TRY(std::string tmp, writeTemp(what, path, value + "\n"));
  // link refuses to replace a file: when another process has just written
  // its value, that one is kept and read back.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::optional<std::string> theirs = err == EEXIST ? readValue(path) : std::nullopt;
    if (theirs) {
      ::unlink(tmp.c_str());
      return *theirs;
    }
    // A blank file (or one that cannot be read) is replaced.
    if (err != EEXIST || ::rename(tmp.c_str(), path.c_str()) != 0) {
      int rerr = err == EEXIST ? errno : err;
      ::unlink(tmp.c_str());
      return fail(what, "write", path, rerr);
    }
  } else {
    ::unlink(tmp.c_str());
  }
  return value;
}

}  // namespace vekplane::app
