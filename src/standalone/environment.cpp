/*
 * Prepares the standalone server's process environment and its self-restart.
 * LoadStoredServerSettings copies a few stored settings from the installation's SQLite database
 * into environment variables that are still unset. Defaults then fills the remaining variables,
 * deriving URLs from the port and from the outward address that PrimaryIP finds. ensureSecret
 * takes a secret from the environment, then from a file under storage/app, and otherwise generates
 * one and stores it. CaptureProcess records the executable and its arguments, and Relaunch needs
 * them to exec the same program, so CaptureProcess must run first.
 */
#include "standalone/environment.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/text.h"
#include "dbx/dbx.h"
#include "standalone/files.h"

namespace vekplane::standalone {

namespace {

// Set means non-empty throughout the standalone environment.
std::string env(const char* key) {
  const char* v = std::getenv(key);
  // An unset variable becomes "", so "unset" and "empty" are treated alike by isSet and
  // setIfUnset.
  return v == nullptr ? std::string() : std::string(v);
}

bool isSet(const char* key) { return !env(key).empty(); }

void setIfUnset(const char* key, const std::string& value) {
  if (!isSet(key)) ::setenv(key, value.c_str(), 1);
}

std::string join(const std::string& a, const std::string& b) { return base::JoinPath({a, b}); }

struct StoredKey {
  const char* setting;
  const char* variable;
};
// Maps keys of the settings table to variables; the SELECT's IN list must name the same four keys.
constexpr StoredKey kStoredKeys[] = {
    {"http_port", "HTTP_PORT"},
    {"public_url", "PUBLIC_URL"},
    {"public_host", "PUBLIC_HOST"},
    {"https_enabled", "HTTPS_ENABLED"},
};

struct Captured {
  std::string executable;
  std::vector<std::string> args;
};

// Function-local static written by CaptureProcess and read by Relaunch, with no lock.
Captured& captured() {
  static Captured c;
  return c;
}

}  // namespace

void LoadStoredServerSettings(const std::string& base) {
  std::string connection = env("DB_CONNECTION");
  // Only an unset connection or "sqlite" is read; any other driver leaves the environment
  // untouched.
  if (!connection.empty() && connection != "sqlite") return;
  std::string file = env("DB_DATABASE");
  if (file.empty()) file = join(base, "database/database.sqlite");
  // Opening would create a missing file: an empty database that a later
  // boot would then take for the installation's.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return;

  Result<std::unique_ptr<dbx::DB>> db = dbx::OpenSqlite(file);
  if (!db.ok()) return;
  Result<std::vector<dbx::Row>> rows = (*db)->Query(
      (*db)->Pool(),
      "SELECT key, value FROM settings WHERE key IN ('http_port', 'public_url', 'public_host', "
      "'https_enabled')");
  (void)(*db)->Close();
  if (!rows.ok()) return;

  for (const dbx::Row& row : *rows) {
    std::string key = row.String("key");
    const char* variable = nullptr;
    for (const StoredKey& k : kStoredKeys) {
      if (key == k.setting) variable = k.variable;
    }
    std::string value(base::TrimSpace(row.String("value")));
    // A variable already set wins over the stored value; unknown keys and blank values are
    // skipped.
    if (variable == nullptr || value.empty() || isSet(variable)) continue;
    if (key == "https_enabled") {
      // Switches HTTPS on only; the process switch reads exactly "1".
      if (value == "1" || base::EqualFoldASCII(value, "true")) ::setenv(variable, "1", 1);
      continue;
    }
    ::setenv(variable, value.c_str(), 1);
  }
}

void Defaults(const std::string& base, const std::string& port_argument) {
  setIfUnset("HTTP_PORT", "1996");
  std::string port = port_argument.empty() ? env("HTTP_PORT") : port_argument;
  setIfUnset("APP_ENV", "production");
  setIfUnset("APP_NAME", "vek relay");
  setIfUnset("DB_CONNECTION", "sqlite");
  setIfUnset("DB_DATABASE", join(base, "database/database.sqlite"));
  setIfUnset("CACHE_STORE", "database");
  setIfUnset("SESSION_DRIVER", "database");
  setIfUnset("MEDIAMTX_API_URL", "http://127.0.0.1:9997");
  setIfUnset("MEDIAMTX_HLS_URL", "http://127.0.0.1:8888");
  setIfUnset("MEDIAMTX_PLAYBACK_URL", "http://127.0.0.1:9996");
  setIfUnset("MEDIAMTX_INTERNAL_RTSP_URL", "rtsp://127.0.0.1:8554");
  setIfUnset("MEDIAMTX_INTERNAL_SRT_URL", "srt://127.0.0.1:8890");
  setIfUnset("APP_INTERNAL_URL", "http://127.0.0.1:" + port);
  setIfUnset("STREAM_RECORDINGS_DIR", join(base, "recordings"));
  // These run before the PrimaryIP fallbacks, so PUBLIC_URL and PUBLIC_HOST take precedence over
  // the detected address.
  if (isSet("PUBLIC_URL")) setIfUnset("APP_URL", env("PUBLIC_URL"));
  if (isSet("PUBLIC_HOST")) setIfUnset("STREAM_PUBLIC_HOST", env("PUBLIC_HOST"));
  // Worked out once, only when something still needs it.
  std::string primary;
  if (!isSet("STREAM_PUBLIC_HOST") || !isSet("APP_URL")) primary = PrimaryIP();
  setIfUnset("STREAM_PUBLIC_HOST", primary);
  setIfUnset("APP_URL", port == "80" ? "http://" + primary : "http://" + primary + ":" + port);
  // Takes whatever APP_URL ended up as, whether it came from the environment, PUBLIC_URL or the
  // detected address.
  setIfUnset("STREAM_PUBLIC_URL", env("APP_URL"));
}

std::string PrimaryIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // "localhost" is also the result when there is no route or the local address is the wildcard or
  // a loopback address.
  if (fd < 0) return "localhost";
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
  std::string ip = "localhost";
  // Connecting a UDP socket only picks the route and the local address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != htonl(INADDR_ANY) &&
        (ntohl(local.sin_addr.s_addr) >> 24) != 127) {
      char buf[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) ip = buf;
    }
  }
  ::close(fd);
  return ip;
}

std::string ensureSecret(const std::string& storage, const std::string& variable,
                         const std::string& file, std::string_view prefix, SecretEncoding encoding,
                         std::string_view pattern, Error* write_failure) {
  // Lookup order is environment, then file, then a new value; an environment value is returned
  // without checking `pattern`.
  if (std::string v = env(variable.c_str()); !v.empty()) return v;
  const std::string folder = join(storage, "app");
  const std::string path = join(folder, file);
  std::string content;
  if (ReadWhole(path, &content)) {
    std::string value(base::TrimSpace(content));
    // A stored value that is blank or does not fully match `pattern` counts as absent and is
    // replaced by a new one.
    if (!value.empty() && (pattern.empty() || RE2::FullMatch(value, RE2(pattern)))) {
      ::setenv(variable.c_str(), value.c_str(), 1);
      return value;
    }
  }

  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  // 32 bytes encode to 44 Base64 characters ending in one '='; the URL-unpadded form is 43
  // characters that use '-' and '_'.
  std::string encoded = base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  if (encoding == SecretEncoding::kURLUnpadded) {
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    for (char& c : encoded) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  std::string value = std::string(prefix) + encoded;
  Error err = MakeFolders(folder, 0755);
  // Replaced in one step and created 0600, also over a rejected file that
  // was readable by others.
  if (!err) err = WriteOwnerOnly(path, value + "\n");
  // A failed write is reported but not fatal: the value still serves this process, and a new one
  // is generated on the next start.
  if (err && write_failure != nullptr) *write_failure = Error(file + ": " + err.Message());
  ::setenv(variable.c_str(), value.c_str(), 1);
  return value;
}

bool PortAvailable(const std::string& port) {
  Result<int64_t> n = base::ParseInt(port);
  // The range is checked before the uint16_t cast. Port 0 passes this check, and bind then picks a
  // free port.
  if (!n.ok() || *n < 0 || *n > 65535) return false;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A dual-stack IPv6 socket is preferred so that a port taken on either family is detected;
  // without IPv6 only IPv4 is tried.
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Like any server's listener: a port left in TIME_WAIT is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    int zero = 0;  // all interfaces, IPv4 included
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(*n));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(*n));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The port counts as available only when both bind and listen succeed; the socket is closed
  // either way, so the port is free again on return.
  if (rc == 0) rc = ::listen(fd, 1);
  ::close(fd);
  return rc == 0;
}

void CaptureProcess() {
  Captured& c = captured();
  char buf[4096];
  // readlink writes no terminating NUL, so the returned length bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  c.executable = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  c.args.clear();
  std::string cmdline;
  if (ReadWhole("/proc/self/cmdline", &cmdline)) {
    size_t start = 0;
    // Arguments are NUL-separated with a trailing NUL that adds no empty last entry; for example,
    // "app\0--port\0" gives ["app", "--port"].
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      c.args.emplace_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
  }
}

Error Relaunch(const std::vector<std::string>& environment) {
  const Captured& c = captured();
  // Both checks fail unless CaptureProcess has run.
  if (c.executable.empty()) return Error("the running executable is not known");
  if (c.args.empty()) return Error("the argument list is not known");

  std::vector<char*> argv;
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Each entry is used verbatim as a "KEY=VALUE" string, and the list replaces the whole
  // environment; the pointers stay valid because both vectors outlive execve.
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The new image starts as a fresh process would: the blocked stop signals
  // and ignored signals would otherwise carry over, and so would every
  // descriptor opened without close-on-exec (the listeners among them).
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
#ifdef SYS_close_range
  // Marks descriptors 3 and up close-on-exec instead of closing them, so a failed execve leaves
  // them open. The /proc/self/fd walk below is the fallback.
  bool marked = ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0;
#else
  bool marked = false;
#endif
  if (!marked) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
      // The directory's own descriptor is skipped; "." and ".." parse to 0 and fall below 3.
      int own = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd >= 3 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      ::closedir(d);
    }
  }
  ::execve(c.executable.c_str(), argv.data(), envp.data());
  // execve returns only on failure; by then signal handlers are already reset to default and
  // descriptors are marked, and both stay that way in this process.
  return Error(c.executable + ": " + std::strerror(errno));
}

}  // namespace vekplane::standalone
