#include "app/app_key.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace vekplane::app {

namespace {

// The trimmed content; none when the file cannot be read or is blank.
std::optional<std::string> readKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string key(text::TrimSpace(content.str()));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string newKey() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return "base64:" + base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

Error fail(const std::string& what, const std::string& path, int err) {
  return Error("application key: " + what + " " + path + ": " + std::strerror(err));
}

// Writes `content` to a new owner-only file beside `path` and returns its name.
Result<std::string> writeTemp(const std::string& path, const std::string& content) {
  std::string tmpl = path + ".XXXXXX";
  int fd = mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return fail("create", tmpl, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      unlink(tmpl.c_str());
      return fail("write", tmpl, err);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return fail("write", tmpl, err);
  }
  return tmpl;
}

// Creates the missing folders of `dir`, each 0755 (less what the umask takes).
Error makeFolders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path d = dir; !d.empty() && !std::filesystem::exists(d, ec);
       d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return fail("create folder", it->string(), errno);
  }
  return Error();
}

}  // namespace

std::string AppKeyPath(const config::Config& config) {
  return text::JoinPath({config.BasePath, "storage", "app", "app.key"});
}

Error EnsureAppKey(config::Config& config) {
  if (!config.App.Key.empty()) return Error();
  const std::string path = AppKeyPath(config);
  if (std::optional<std::string> key = readKey(path)) {
    config.App.Key = *key;
    return Error();
  }

  VEK_RETURN_IF_ERROR(makeFolders(std::filesystem::path(path).parent_path()));
  const std::string key = newKey();
  VEK_TRY(std::string tmp, writeTemp(path, key + "\n"));
  // link refuses to replace a file: when another process has just written
  // its key, that one is kept and read back.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::optional<std::string> theirs = err == EEXIST ? readKey(path) : std::nullopt;
    if (theirs) {
      ::unlink(tmp.c_str());
      config.App.Key = *theirs;
      return Error();
    }
    // A blank file (or one that cannot be read) is replaced.
    if (err != EEXIST || ::rename(tmp.c_str(), path.c_str()) != 0) {
      int rerr = err == EEXIST ? errno : err;
      ::unlink(tmp.c_str());
      return fail("write", path, rerr);
    }
  } else {
    ::unlink(tmp.c_str());
  }
  config.App.Key = key;
  return Error();
}

}  // namespace vekplane::app
