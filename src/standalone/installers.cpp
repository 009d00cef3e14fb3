/*
 * Finds or downloads ffmpeg and MediaMTX. A download runs in a BodyStream, whose thread hands
 * chunks through a bounded queue. startDownload waits there for a 200 status. libarchive pulls
 * those chunks through readChunk, with gzip forced and then the raw or tar format. The bytes go
 * through OutFile into "<dest>.download", which is synced, closed and only then renamed over the
 * destination. ResolveFfmpeg picks FFMPEG_BINARY, a found binary or a fresh install, checks it for
 * SRT with SupportsSrt, and writes the chosen path back into the environment.
 */
#include "standalone/installers.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "httpc/client.h"
#include "support/spawn.h"

namespace vekplane::standalone {

namespace {

namespace fs = std::filesystem;

// Defaults that FFMPEG_RELEASE and MEDIAMTX_VERSION replace.
constexpr std::string_view kDefaultFfmpegRelease = "b6.1.1";
constexpr std::string_view kDefaultMediaMtxVersion = "1.21.2";
constexpr std::string_view kFfmpegReleases = "https://github.com/eugeneware/ffmpeg-static/releases/download/";
// The version is appended after the trailing "v", so it is given without one.
constexpr std::string_view kMediaMtxReleases = "https://github.com/bluenviron/mediamtx/releases/download/v";

// An unset variable and an empty one both give "", so an empty variable also falls back to the
// default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string errnoText(int e) { return std::strerror(e); }

// The body of one GET, handed from the transfer's thread to the reader as it
// arrives, so a download is never held in memory: at most kMaxQueued chunks
// wait, and the transfer pauses (inside curl's write callback) until the
// reader takes them. Closing the stream from the reader's side stops the
// transfer at its next chunk.
class BodyStream {
 public:
  // The sink runs on the transfer's thread. The first chunk records the status and wakes Status(),
  // and a full queue blocks the sink until Next() takes a chunk or the stream is closed.
  BodyStream(httpc::Client client, std::string url) {
    worker_ = std::thread([this, client = std::move(client), url = std::move(url)] {
      httpc::Request req;
      req.method = "GET";
      req.url = url;
      httpc::DoOptions opts;
      opts.sink = [this](const httpc::Response& head, std::string_view chunk) -> Error {
        std::unique_lock lock(mu_);
        if (!status_) {
          status_ = head.status;
          cv_.notify_all();
        }
        cv_.wait(lock, [this] { return closed_ || queued_.size() < kMaxQueued; });
        if (closed_) return Error("download abandoned");
        queued_.emplace_back(chunk);
        cv_.notify_all();
        return Error();
      };
      // After the transfer ends, a response with no body still sets the status here. A truncated
      // body counts as a failure only when the reader did not close the stream on purpose. done_
      // then wakes any waiting Status() or Next().
      Result<httpc::Response> r = client.Do(req, opts);
      std::lock_guard lock(mu_);
      if (!r.ok()) {
        failure_ = r.error();
      } else {
        if (!status_) status_ = r->status;
        if (r->truncated() && !closed_) {
          failure_ = Error(r->cut_reason.empty() ? std::string("download cut short") : "download cut short: " + r->cut_reason);
        }
      }
      done_ = true;
      cv_.notify_all();
    });
  }

  // Setting closed_ releases a sink blocked on a full queue, so join returns once the transfer
  // stops; the last owner's destruction blocks until then.
  ~BodyStream() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }

  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The answer's status once its header has arrived, or the transfer's error.
  Result<int> Status() {
    std::unique_lock lock(mu_);
    // Returns the status even if the transfer fails later; the failure then surfaces from Next().
    cv_.wait(lock, [this] { return status_.has_value() || done_; });
    if (status_) return *status_;
    if (failure_) return failure_;
    return Error("no answer");
  }

  // The next chunk, an empty text at the end of a complete body, or the
  // error that cut the body short.
  Result<std::string> Next() {
    std::unique_lock lock(mu_);
    // Queued chunks are handed out before any failure, so the reader gets every byte that arrived
    // before the error. The notify frees a sink waiting for room.
    cv_.wait(lock, [this] { return !queued_.empty() || done_; });
    if (!queued_.empty()) {
      std::string chunk = std::move(queued_.front());
      queued_.pop_front();
      cv_.notify_all();
      return chunk;
    }
    if (failure_) return failure_;
    return std::string();
  }

 private:
  // Memory is bounded to 16 of the transport's chunks, whatever the file's size.
  static constexpr size_t kMaxQueued = 16;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queued_;  // guarded by mu_
  std::optional<int> status_;       // guarded by mu_
  Error failure_;                   // guarded by mu_
  bool done_ = false;               // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::thread worker_;
};

// A file written whole or not at all from the caller's view: every write
// and the close are checked, so a full disk is an error and never an
// installed half.
class OutFile {
 public:
  // Reached without Close() only on error paths, where the file is not synced.
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Open(const std::string& path) {
    // Mode 0755 makes the installed binary executable, subject to the umask. O_TRUNC empties a
    // leftover ".download" from an earlier attempt.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd_ < 0) return Error(fmt::format("open {}: {}", path, errnoText(errno)));
    path_ = path;
    return Error();
  }
  Error Write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      // Loops over partial writes and retries on EINTR.
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("write {}: {}", path_, errnoText(errno)));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Error();
  }
  Error Close() {
    // fd_ is cleared first so the destructor never closes twice. EINVAL from fsync, for files that
    // cannot be synced, is not an error, and a failed close is reported because some write errors
    // show up only there.
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 && errno != EINVAL) {
      int e = errno;
      ::close(fd);
      return Error(fmt::format("write {}: {}", path_, errnoText(e)));
    }
    if (::close(fd) != 0) return Error(fmt::format("close {}: {}", path_, errnoText(errno)));
    return Error();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// An existing folder is not an error; the result of chmod is ignored.
Error makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  return Error();
}

// The ".download" file sits in the same folder as the destination, so the rename replaces the
// installed file in one step.
Error renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error(fmt::format("rename {} {}: {}", from, to, errnoText(errno)));
  return Error();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// libarchive pulls its input; it is fed from the body stream.
struct ArchiveInput {
  BodyStream* body;
  std::string chunk;
  Error failure;
};

// The chunk is kept in ArchiveInput because libarchive reads the buffer after this returns. An
// empty chunk returns 0, the end of input. On error, the stream's failure is saved so that
// Failure() reports it in place of libarchive's text.
la_ssize_t readChunk(struct archive* a, void* data, const void** buffer) {
  auto* in = static_cast<ArchiveInput*>(data);
  Result<std::string> next = in->body->Next();
  if (!next.ok()) {
    in->failure = next.error();
    archive_set_error(a, EIO, "%s", in->failure.Message().c_str());
    return -1;
  }
  in->chunk = std::move(next).value();
  *buffer = in->chunk.data();
  return static_cast<la_ssize_t>(in->chunk.size());
}

// An archive reader over the body: gzip forced (a body that is not gzip is
// the gzip filter's error), then `format` (raw for a single compressed
// file, tar for an archive).
struct Archive {
  struct archive* a = archive_read_new();
  ~Archive() { archive_read_free(a); }
  Error Open(ArchiveInput* in, bool tar) {
    if (tar) {
      archive_read_support_format_tar(a);
    } else {
      archive_read_support_format_raw(a);
    }
    // The gzip filter is appended, not detected, so a body that is not gzip fails in it.
    if (archive_read_append_filter(a, ARCHIVE_FILTER_GZIP) != ARCHIVE_OK) return Failure(in);
    if (archive_read_open(a, in, nullptr, readChunk, nullptr) != ARCHIVE_OK) return Failure(in);
    return Error();
  }
  Error Failure(ArchiveInput* in) const {
    if (in->failure) return in->failure;
    const char* text = archive_error_string(a);
    return Error(text != nullptr ? text : "archive read failed");
  }
  // Copies the current entry's data into the file.
  Error CopyTo(ArchiveInput* in, OutFile& f) {
    // archive_read_data returns 0 at the end of the current entry and a negative value on error.
    std::array<char, 64 * 1024> buf;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) return Error();
      if (n < 0) return Failure(in);
      if (Error err = f.Write(buf.data(), static_cast<size_t>(n))) return err;
    }
  }
};

// limit becomes the client's timeout for the whole transfer. On a non-200 answer the stream is
// dropped, and its destructor closes and joins the transfer.
Result<std::shared_ptr<BodyStream>> startDownload(const std::string& url, std::chrono::minutes limit) {
  httpc::Client client = httpc::Client().WithTimeout(limit);
  auto body = std::make_shared<BodyStream>(client, url);
  Result<int> status = body->Status();
  if (!status.ok()) return status.error();
  if (*status != 200) return Error(fmt::format("download failed: HTTP {}", *status));
  return body;
}

// The folder of the running executable, or "" when it cannot be read.
std::string executableFolder() {
  std::error_code ec;
  // Linux /proc only; any failure gives "".
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  return exe.parent_path().string();
}

// stat follows symlinks, so a link to a binary counts; only existence and not-a-directory are
// checked, not the execute bit.
bool isCandidate(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty PATH entry means ".", as shells treat it. For "/usr/bin:", the loop tries "/usr/bin"
// and then "." because start may equal the size. An unset PATH tries only ".".
std::string lookPath(const std::string& name) {
  std::string path = env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && isCandidate(candidate)) return candidate;
    start = end + 1;
  }
  return std::string();
}

// On error the path is returned unchanged; otherwise lexically_normal drops "." and ".." segments.
std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

// For example, ("linux", "arm64", "R") gives kFfmpegReleases + "R/ffmpeg-linux-arm64.gz". Any pair
// not in the table is an error.
Result<std::string> FfmpegDownloadURL(std::string_view system, std::string_view arch,
                                      std::string_view release) {
  struct Row {
    std::string_view system, arch, suffix;
  };
  static constexpr std::array<Row, 6> kSuffixes = {{
      {"linux", "amd64", "linux-x64"},
      {"linux", "arm64", "linux-arm64"},
      {"linux", "arm", "linux-arm"},
      {"linux", "386", "linux-ia32"},
      {"darwin", "amd64", "darwin-x64"},
      {"darwin", "arm64", "darwin-arm64"},
  }};
  for (const Row& r : kSuffixes) {
    if (r.system == system && r.arch == arch)
      return fmt::format("{}{}/ffmpeg-{}.gz", kFfmpegReleases, release, r.suffix);
  }
  return Error(fmt::format("no static ffmpeg build for {}/{}: install ffmpeg yourself and set FFMPEG_BINARY",
                           system, arch));
}

Result<std::string> InstallFfmpeg(const std::string& base, commands::Writer& out) {
  std::string release = env("FFMPEG_RELEASE");
  if (release.empty()) release = std::string(kDefaultFfmpegRelease);
  std::string url = env("FFMPEG_DOWNLOAD_URL");
  if (url.empty()) {
    // Without FFMPEG_DOWNLOAD_URL the linux/amd64 build is always chosen, whatever the host.
    VEK_TRY(url, FfmpegDownloadURL("linux", "amd64", release));
  }
  std::string dir = base + "/bin";
  std::string dest = dir + "/ffmpeg";
  out.Write(fmt::format("Downloading ffmpeg ({}) from {}\n", release, url));

  VEK_TRY(std::shared_ptr<BodyStream> body, startDownload(url, std::chrono::minutes(15)));
  ArchiveInput in{body.get(), {}, {}};
  Archive ar;
  // A ".gz" URL is read as a raw-format archive, whose single entry's header must be read before
  // its data. Any other URL is copied byte for byte from the stream.
  const bool gz = endsWith(url, ".gz");
  if (gz) {
    if (Error err = ar.Open(&in, false)) return err;
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(ar.a, &entry) != ARCHIVE_OK) return ar.Failure(&in);
  }
  // The archive is opened before the folder is made, so a failure while opening leaves nothing on
  // disk.
  if (Error err = makeFolder(dir)) return err;
  const std::string part = dest + ".download";
  OutFile f;
  if (Error err = f.Open(part)) return err;
  Error copied;
  if (gz) {
    copied = ar.CopyTo(&in, f);
  } else {
    for (;;) {
      Result<std::string> chunk = body->Next();
      if (!chunk.ok()) {
        copied = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      if ((copied = f.Write(chunk->data(), chunk->size()))) break;
    }
  }
  // Close runs only after a good copy. On any failure the partial file is unlinked, and the
  // destination is never touched.
  if (!copied) copied = f.Close();
  if (copied) {
    ::unlink(part.c_str());
    return copied;
  }
  if (Error err = renameInto(part, dest)) {
    ::unlink(part.c_str());
    return err;
  }
  out.Write(fmt::format("ffmpeg installed at {}\n", dest));
  return dest;
}

Result<std::string> InstallMediaMtx(const std::string& base, commands::Writer& out) {
  std::string version = env("MEDIAMTX_VERSION");
  if (version.empty()) version = std::string(kDefaultMediaMtxVersion);
  std::string url = env("MEDIAMTX_DOWNLOAD_URL");
  // For a version V this gives kMediaMtxReleases + "V/mediamtx_vV_linux_amd64.tar.gz".
  if (url.empty()) url = fmt::format("{}{}/mediamtx_v{}_linux_amd64.tar.gz", kMediaMtxReleases, version, version);
  std::string dir = base + "/bin";
  std::string dest = dir + "/mediamtx";
  out.Write(fmt::format("Downloading MediaMTX v{} from {}\n", version, url));

  VEK_TRY(std::shared_ptr<BodyStream> body, startDownload(url, std::chrono::minutes(10)));
  ArchiveInput in{body.get(), {}, {}};
  Archive ar;
  if (Error err = ar.Open(&in, true)) return err;
  // Entries are walked until the first regular file whose last path segment is exactly "mediamtx";
  // ARCHIVE_WARN headers are still used.
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar.a, &entry);
    if (rc == ARCHIVE_EOF) return Error("archive does not contain a mediamtx binary");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ar.Failure(&in);
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string_view n(name);
    size_t slash = n.rfind('/');
    if ((slash == std::string_view::npos ? n : n.substr(slash + 1)) != "mediamtx") continue;

    // The folder and the ".download" file are created only once a matching entry is found.
    if (Error err = makeFolder(dir)) return err;
    const std::string part = dest + ".download";
    OutFile f;
    if (Error err = f.Open(part)) return err;
    // A failed copy leaves the ".download" file; the next attempt truncates it.
    if (Error err = ar.CopyTo(&in, f)) return err;
    if (Error err = f.Close()) return err;
    if (Error err = renameInto(part, dest)) return err;
    out.Write(fmt::format("MediaMTX installed at {}\n", dest));
    return dest;
  }
}

// The copy beside the executable and the two under base are checked only for existence, while
// lookPath also requires the execute bit.
std::string FindFfmpeg(const std::string& base) {
  std::string beside = executableFolder();
  if (!beside.empty() && isCandidate(beside + "/ffmpeg")) return beside + "/ffmpeg";
  for (const std::string& p : {base + "/bin/ffmpeg", base + "/ffmpeg"}) {
    if (isCandidate(p)) return p;
  }
  return lookPath("ffmpeg");
}

bool SupportsSrt(const std::string& path) {
  int fds[2];
  // A failed pipe, like a failed spawn below, counts as support, as the header promises.
  if (::pipe2(fds, O_CLOEXEC) != 0) return true;
  pid_t pid = 0;
  // The child's stdout goes into the pipe, and search_path lets a bare name be found on PATH.
  int rc = support::Spawn({path, "-hide_banner", "-protocols"}, {.out = fds[1], .search_path = true}, &pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return true;
  }
  // ffmpeg's protocol list is a few kilobytes; more is not read into memory.
  constexpr size_t kMaxOutput = 1 << 20;
  std::string output;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond 1 MiB is still read and discarded, so the child never blocks on a full pipe.
    if (output.size() < kMaxOutput) output.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return true;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return true;
  // Matches a line holding only "srt" and optional spaces: "  srt" matches, while "srtp" or "srt2"
  // do not.
  static const RE2 kSrtLine(R"((?m)^\s*srt\s*$)");
  return RE2::PartialMatch(output, kSrtLine);
}

std::string ResolveFfmpeg(const std::string& base, commands::Writer& out) {
  std::string chosen = env("FFMPEG_BINARY");
  // FFMPEG_BINARY is used exactly as given, neither made absolute nor checked to exist; a missing
  // SRT protocol only warns.
  if (!chosen.empty()) {
    if (!SupportsSrt(chosen)) {
      out.Write(fmt::format(
          "WARNING: {} has no SRT support; relays publish into MediaMTX over SRT, so pull sources will not "
          "start.\n",
          chosen));
    }
    return chosen;
  }
  std::string path = FindFfmpeg(base);
  if (path.empty() && env("FFMPEG_AUTO_INSTALL") != "0") {
    // An install error is printed, not returned; the caller then gets "" and the warning below.
    Result<std::string> installed = InstallFfmpeg(base, out);
    if (installed.ok()) {
      path = std::move(installed).value();
    } else {
      out.Write(fmt::format("ffmpeg:install: {}\n", installed.error().Message()));
    }
  }
  if (path.empty()) {
    out.Write(
        "WARNING: ffmpeg not found; pull sources, transcode profiles and watermarks need it (run `vekplane "
        "ffmpeg:install`, or install it and set FFMPEG_BINARY)\n");
    return std::string();
  }
  // The absolute path is written into FFMPEG_BINARY, overwriting it, so later readers of the
  // variable, such as child processes, get the same binary.
  path = absolute(path);
  if (!SupportsSrt(path)) {
    out.Write(fmt::format(
        "WARNING: {} has no SRT support; relays publish into MediaMTX over SRT, so pull sources will not start. "
        "Install an ffmpeg built with libsrt and set FFMPEG_BINARY.\n",
        path));
  }
  ::setenv("FFMPEG_BINARY", path.c_str(), 1);
  return path;
}

}  // namespace vekplane::standalone
