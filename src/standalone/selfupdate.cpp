/*
 * Installs a released executable over the current one. SelfUpdateTo first checks the checksum
 * text. It then downloads into a temporary file in the executable's folder, hashing on the way,
 * and compares that hash. It unpacks the executable with extractBinary, which tells tar.gz, tar,
 * zip or a raw file apart by their leading bytes and lets pick choose among entries. It writes the
 * result to "<exe>.new", runs it with "help" through sanityCheck, then renames exe to "<exe>.old"
 * and the new file to exe. Log gathers each step for the returned text and the optional writer,
 * while Removal objects delete the temporary download and ".new" on every early return.
 */
#include "standalone/selfupdate.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "httpc/client.h"
#include "support/spawn.h"

// The process environment, copied by sanityCheck into the child's environment.
extern char** environ;

namespace vekplane::standalone {

namespace {

namespace fs = std::filesystem;

std::string errnoText(int e) { return std::strerror(e); }

// Text after the last slash, or the whole text when there is none; "dist/vekplane" gives
// "vekplane".
std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A path with no slash lives in "."; a file at the root gives "/" rather than an empty string;
// "/opt/v/vekplane" gives "/opt/v".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps every step line for UpdateOutcome::log and mirrors it to the writer with the "[update] "
// prefix, one Write call per line.
class Log {
 public:
  explicit Log(commands::Writer* out) : out_(out) {}
  void Line(const std::string& line) {
    text_ += line;
    text_ += '\n';
    if (out_ != nullptr) out_->Write("[update] " + line + "\n");
  }
  // The default Error() marks success, so every exit, failing or not, carries the log gathered so
  // far.
  UpdateOutcome Done(Error err = Error()) { return UpdateOutcome{text_, std::move(err)}; }

 private:
  commands::Writer* out_;
  std::string text_;
};

// Removes its file on the way out unless released.
class Removal {
 public:
  explicit Removal(std::string path) : path_(std::move(path)) {}
  ~Removal() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // An empty path means nothing is unlinked, which is how Release disarms the destructor.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Loops because write may accept fewer bytes than asked; EINTR retries the same call, and any
// other error stops at once, possibly with part of the data already written.
Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// Flushes to disk and closes, both checked: a full disk must not be
// reported as a written file.
Error closeChecked(int fd) {
  // EINVAL from fsync means the descriptor cannot be synced and is not counted as a failure. errno
  // is saved before close can overwrite it, and the descriptor is closed on either path.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    return Error(errnoText(e));
  }
  if (::close(fd) != 0) return Error(errnoText(errno));
  return Error();
}

// bytes counts exactly what reached the file; sha256 is the hex digest of those same bytes.
struct Downloaded {
  int64_t bytes = 0;
  std::string sha256;
};

// GET of the release into fd while hashing it.
Result<Downloaded> download(std::string_view url, int fd) {
  httpc::Client client = httpc::Client().WithTimeout(std::chrono::minutes(15));
  httpc::Request req;
  req.method = "GET";
  req.url = std::string(url);
  // The test server in selfupdate_test.cpp answers 404 to any other User-Agent.
  req.headers.Set("User-Agent", "vek-relay-updater");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  Downloaded d;
  Error writeErr;
  httpc::DoOptions opts;
  // Each chunk is written and hashed in the same step, so the digest covers exactly what reached
  // the file and the body is never held whole in memory. A write failure is also saved in
  // writeErr, which is checked after the status.
  opts.sink = [&](const httpc::Response& head, std::string_view chunk) -> Error {
    if (head.status != 200) return Error("not 200");  // the status is reported below
    if (Error err = writeAll(fd, chunk.data(), chunk.size())) {
      writeErr = err;
      return err;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    d.bytes += static_cast<int64_t>(chunk.size());
    return Error();
  };
  Result<httpc::Response> r = client.Do(req, opts);
  // Checks run in this order: transport failure, non-200 status, write failure, then a body that
  // ended early; only after all four is the digest finished.
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error(fmt::format("HTTP {}", r->status));
  if (writeErr) return writeErr;
  // cut_reason is used when given, so the error text is never empty.
  if (r->truncated()) return Error(r->cut_reason.empty() ? std::string("body cut short") : r->cut_reason);
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), sum.data(), &n);
  // n is 32 for SHA-256, giving 64 hex digits that SelfUpdateTo compares with the normalized
  // checksum.
  d.sha256 = base::HexEncode(std::span<const unsigned char>(sum.data(), n));
  return d;
}

enum class Kind { kTarGz, kTar, kZip };

// Reads every kept entry fully into memory and hands the list to pick. Any header or data error
// fails the whole extraction, with libarchive's own message when it has one.
Result<Extracted> fromArchive(const std::string& bytes, Kind kind) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (kind == Kind::kZip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    // Only the gzip filter is added, so a kTarGz whose gzip stream is broken fails at open or at
    // the first header, as the "corrupt gzip" test expects.
    if (kind == Kind::kTarGz) archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP);
  }
  auto failure = [&]() {
    const char* text = archive_error_string(a.get());
    return Error(text != nullptr ? text : "archive read failed");
  };
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return failure();
  std::vector<Candidate> candidates;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still yields a usable header, so only worse codes abort.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure();
    mode_t type = archive_entry_filetype(e);
    // A tar keeps regular files only; a zip every entry but folders.
    bool keep = kind == Kind::kZip ? type != AE_IFDIR : type == AE_IFREG;
    if (!keep) continue;
    const char* name = archive_entry_pathname(e);
    // Only the base name is kept, so "dist/vekplane-linux-amd64" competes in pick as
    // "vekplane-linux-amd64"; a null pathname becomes "".
    Candidate c{baseName(name != nullptr ? name : ""), {}};
    std::array<char, 64 * 1024> buf;
    for (;;) {
      // Reads the entry in 64 KiB pieces until 0 is returned; a negative count fails the whole
      // archive.
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return failure();
      c.data.append(buf.data(), static_cast<size_t>(n));
    }
    candidates.push_back(std::move(c));
  }
  return pick(std::move(candidates));
}

// Formats a wait status: exit code 1 gives "exit status 1", SIGKILL gives "signal: killed", and
// any other signal uses strsignal's text.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return fmt::format("signal: {}", sig == SIGKILL ? std::string("killed") : std::string(strsignal(sig)));
  }
  return "unknown exit";
}

}  // namespace

// Trims and lower-cases first, so "  SHA256:<HEX> \n" is accepted. Each prefix is stripped at most
// once and in this order: "sha256:sha-256:<hex>" passes, but "sha-256:sha256:<hex>" keeps
// "sha256:" and fails the length check.
std::string normalizeChecksum(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  for (std::string_view prefix : {"sha256:", "sha-256:"}) {
    if (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
  }
  // Exactly 64 hex digits must remain; anything else, empty input included, gives "", which
  // SelfUpdateTo reports as a missing checksum.
  if (s.size() != 64) return std::string();
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
  }
  return s;
}

// Three rules apply in priority order, and within each the first match in archive order wins.
// First comes kReleaseAssetName exactly or followed by a dot ("vekplane-linux-amd64.bin", but not
// "vekplane-linux-amd64x"). Next comes "vekplane" or "vekplane.exe", then a lone entry whatever
// its name. Several entries with no match give an error listing every name.
Result<Extracted> pick(std::vector<Candidate> candidates) {
  if (candidates.empty()) return Error("the archive contains no files");
  const std::string asset(kReleaseAssetName);
  for (Candidate& c : candidates) {
    if (c.name == asset || c.name.rfind(asset + ".", 0) == 0) return Extracted{std::move(c.data), c.name};
  }
  for (Candidate& c : candidates) {
    if (c.name == "vekplane" || c.name == "vekplane.exe") return Extracted{std::move(c.data), c.name};
  }
  if (candidates.size() == 1) return Extracted{std::move(candidates[0].data), candidates[0].name};
  std::string names;
  for (const Candidate& c : candidates) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return Error(fmt::format("the archive has several files and none is {} or vekplane: {}", asset, names));
}

// The kind is judged by leading bytes, not by the file name: 1F 8B is gzip, always read as a tar
// inside gzip; "PK" is a zip; "ustar" at offset 257 is a tar header. Anything else is taken as the
// executable itself and named "vekplane".
Result<Extracted> extractBinaryFromBytes(std::string bytes) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && at(0) == 0x1F && at(1) == 0x8B) return fromArchive(bytes, Kind::kTarGz);
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K') return fromArchive(bytes, Kind::kZip);
  // 262 bytes are required so that the five bytes at offset 257 exist.
  if (bytes.size() >= 262 && bytes.compare(257, 5, "ustar") == 0) return fromArchive(bytes, Kind::kTar);
  return Extracted{std::move(bytes), "vekplane"};
}

// Reads the whole downloaded file into memory, retrying on EINTR, and closes the descriptor on
// every path before the kind is detected.
Result<Extracted> extractBinary(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, errnoText(errno)));
  std::string bytes;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, errnoText(e)));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return extractBinaryFromBytes(std::move(bytes));
}

// Runs the file with "help" and SKIP_BOOT=1, with stdout and stderr sharing one pipe. It reads
// until the pipe reaches end of file or the deadline passes, then reaps the child and judges its
// status.
Error sanityCheck(const std::string& path, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(errnoText(errno));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any inherited SKIP_BOOT is dropped, so exactly one, set to 1, reaches the child.
    if (std::strncmp(*e, "SKIP_BOOT=", 10) != 0) env.emplace_back(*e);
  }
  env.emplace_back("SKIP_BOOT=1");
  // Its own process group, so a hang is killed with whatever it started.
  pid_t pid = 0;
  int rc = support::Spawn({path, "help"}, {.out = fds[1], .err = fds[1], .env = &env, .own_group = true}, &pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error(fmt::format("fork/exec {}: {}", path, errnoText(rc)));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool killed = false;
  std::array<char, 4096> buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the whole group is killed through the negative pid, and reading stops
    // without waiting for end of file.
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // poll waits at most the time left, so a silent child still reaches the deadline check; a
    // timeout or EINTR loops back to work out the remaining time again.
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed: the program ended
    // Output past about 64 KiB is still read, so the child does not block on a full pipe, but it
    // is no longer kept.
    if (output.size() < 64 * 1024) output.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The child is reaped even after a kill, so no zombie is left; EINTR retries.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success needs a normal exit with status 0. Otherwise the status text is followed by at most
  // 300 bytes of trimmed output, e.g. "exit status 1 cannot run here".
  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  std::string shown(base::TrimSpace(output));
  if (shown.size() > 300) shown.resize(300);
  return Error(fmt::format("{} {}", killed ? std::string("signal: killed") : exitText(status), shown));
}

UpdateOutcome SelfUpdate(std::string_view url, std::string_view checksum, commands::Writer* out) {
  std::error_code ec;
  // /proc/self/exe names the running file, which is how the ".old" case below can arise.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return UpdateOutcome{std::string(), Error(fmt::format("executable path: {}", ec.message()))};
  std::string path = exe.string();
  // After an earlier swap in this process the running file is "<exe>.old";
  // the executable is the file at the path without it.
  if (path.size() > 4 && path.ends_with(".old")) path.resize(path.size() - 4);
  return SelfUpdateTo(path, url, checksum, out);
}

UpdateOutcome SelfUpdateTo(const std::string& exe, std::string_view url, std::string_view checksum,
                           commands::Writer* out) {
  Log log(out);
  std::string sum = normalizeChecksum(checksum);
  // URL and checksum are checked before any file is created or request sent, so these failures
  // download nothing and leave the folder untouched.
  if (url.empty()) return log.Done(Error("the release has no download URL"));
  if (sum.empty())
    return log.Done(Error("the release has no SHA-256 checksum; refusing to install an unverifiable file"));
  log.Line(fmt::format("downloading {}", url));

  const std::string dir = folderOf(exe);
  std::string tmpl = dir + "/.vekplane-download-XXXXXX";
  // mkostemp fills in the XXXXXX of tmpl itself, so tmpl then holds the real name used by Removal
  // and extractBinary.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return log.Done(Error(fmt::format("create temporary file in {}: {}", dir, errnoText(errno))));
  Removal tmp(tmpl);
  Result<Downloaded> d = download(url, fd);
  // The file is closed before either result is looked at, so the descriptor is released on every
  // path; a download error is reported ahead of a close error.
  Error closed = closeChecked(fd);
  if (!d.ok()) return log.Done(Error::Prefix("download failed: ", d.error()));
  if (closed) return log.Done(Error::Prefix("download failed: ", closed));
  log.Line(fmt::format("downloaded {} bytes, sha256 {}", d->bytes, d->sha256));
  // The digest of exactly the stored bytes must equal the announced one; on a mismatch nothing is
  // unpacked or written.
  if (d->sha256 != sum) return log.Done(Error(fmt::format("checksum mismatch: expected {}", sum)));

  Result<Extracted> bin = extractBinary(tmpl);
  if (!bin.ok()) return log.Done(bin.error());
  log.Line(fmt::format("installing {} ({} bytes)", bin->name, bin->data.size()));

  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  // O_TRUNC overwrites any ".new" already in the folder instead of failing.
  int nfd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (nfd < 0) return log.Done(Error(fmt::format("open {}: {}", fresh, errnoText(errno))));
  // Armed only once open has succeeded; released only after the second rename, when ".new" no
  // longer exists under that name.
  Removal newFile(fresh);
  Error wrote = writeAll(nfd, bin->data.data(), bin->data.size());
  Error nclosed = closeChecked(nfd);
  // When both fail, the write error is the one reported.
  if (wrote || nclosed) return log.Done(Error(fmt::format("write {}: {}", fresh, (wrote ? wrote : nclosed).Message())));
  ::chmod(fresh.c_str(), 0755);  // whatever the umask took away
  // sanityCheck uses its default limit of 20 seconds here.
  if (Error err = sanityCheck(fresh))
    return log.Done(Error::Prefix("the downloaded file does not run on this machine: ", err));

  ::unlink(old.c_str());
  if (::rename(exe.c_str(), old.c_str()) != 0)
    return log.Done(Error(fmt::format("rename {} {}: {}", exe, old, errnoText(errno))));
  // If the new file cannot take the executable's name, the previous executable is moved back from
  // ".old" to its path.
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    Error err(fmt::format("rename {} {}: {}", fresh, exe, errnoText(errno)));
    ::rename(old.c_str(), exe.c_str());
    return log.Done(err);
  }
  // After the rename the ".new" name is gone; releasing skips the unlink.
  newFile.Release();
  log.Line(fmt::format("installed to {} (previous version kept as {})", exe, baseName(old)));
  return log.Done();
}

}  // namespace vekplane::standalone
