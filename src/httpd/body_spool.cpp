/*
 * Keeps a request body that is too large for memory in a temporary file. Create makes the file,
 * Write appends to it, and Take rewinds it and hands its descriptor and path to a FileBody, which
 * closes and unlinks the file when it is destroyed. Discard removes a spool that was never taken.
 * After Take the spool holds fd -1, so its own Discard and destructor leave the file alone.
 */
#include "httpd/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace vekplane::httpd::internal {

namespace {

// A request body kept in a temporary file, which it removes when it goes.
class FileBody : public Body {
 public:
  FileBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileBody() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      // Reads interrupted by a signal are retried; a result of 0 means the end of the file.
      if (errno != EINTR) return Error("http: reading spooled body: " + std::string(std::strerror(errno)));
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Error BodySpool::Create(const std::string& dir) {
  std::filesystem::path d = dir;
  if (d.empty()) {
    std::error_code ec;
    d = std::filesystem::temp_directory_path(ec);
    // Falls back to /tmp when the system's temporary directory cannot be determined.
    if (ec) d = "/tmp";
  }
  std::string tmpl = (d / "vek-body-XXXXXX").string();
  // mkostemp replaces the six X's in tmpl in place and creates the file exclusively; O_CLOEXEC
  // keeps the descriptor from passing to child processes.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error("http: spooling body: " + std::string(std::strerror(errno)));
  fd_ = fd;
  path_ = std::move(tmpl);
  return Error();
}

Error BodySpool::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd_, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    // A short write goes on with the remaining bytes; a result of 0, or a failure other than
    // EINTR, ends with an error.
    if (k <= 0) return Error("http: spooling body: " + std::string(std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Error();
}

std::unique_ptr<Body> BodySpool::Take() {
  ::lseek(fd_, 0, SEEK_SET);
  // The lseek rewind above makes the body read from its first byte. std::exchange leaves fd_ at -1
  // and path_ empty, so the file now belongs only to the FileBody.
  auto body = std::make_unique<FileBody>(std::exchange(fd_, -1), std::exchange(path_, std::string()));
  return body;
}

void BodySpool::Discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
}

}  // namespace vekplane::httpd::internal
