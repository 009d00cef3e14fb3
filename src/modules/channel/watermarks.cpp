#include "modules/channel/watermarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "httpx/errors.h"
#include "httpx/sniff.h"
#include "modules/channel/after_write.h"
#include "modules/channel/module.h"

namespace vekplane::modules::channel {

namespace {

constexpr mode_t kDirMode = 0775;
constexpr mode_t kFileMode = 0666;

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// mkdir -p: every missing folder of `dir`, each with kDirMode (less the
// umask); folders that exist already are fine.
Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    errno = ENOTDIR;
    return Error(errnoText("mkdir", dir));
  }
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) VEK_RETURN_IF_ERROR(makeDirs(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return Error(errnoText("mkdir", dir));
  }
  return Error();
}

// Copies the upload into `path` (created or truncated). On a copy failure
// the partly written file stays.
Error writeUpload(const httpx::UploadedFile& upload, const std::string& path) {
  VEK_TRY(std::unique_ptr<std::istream> in, upload.Open());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Error(errnoText("open", path));
  char buf[64 * 1024];
  Error err;
  while (!err && *in) {
    in->read(buf, sizeof buf);
    const std::streamsize n = in->gcount();
    for (std::streamsize done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Error(errnoText("write", path));
        break;
      }
      done += w;
    }
  }
  if (!err && in->bad()) err = Error("read upload " + upload.Filename + ": read failed");
  if (::close(fd) != 0 && !err) err = Error(errnoText("close", path));
  return err;
}

// The configured folder name without leading or trailing "/".
std::string watermarkDirectory() {
  std::string_view dir = config::Get()->Stream.Watermark.Directory;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// After the row write: the re-read (a channel gone meanwhile keeps its
// files, as a deleted channel does), then the old image removed unless it
// is `keep`, the reconciliation and the final read. The old image is
// reached only through the confining join: a stored path that would leave
// the disk root is never removed, and neither is a file already gone.
Result<models::Channel> afterRowWrite(const Module& m, const models::Channel& before,
                                      const std::string& keep) {
  VEK_TRY(models::Channel fresh, freshOrNotFound(m, before.ID));
  if (const std::string old = before.WatermarkPathString(); !old.empty()) {
    Result<std::string> path = base::JoinConfined(m.WatermarkDiskRoot(), old);
    if (path.ok() && *path != keep) (void)::unlink(path->c_str());
  }
  syncPathsQuietly(m, fresh);
  return freshOrNotFound(m, before.ID);
}

}  // namespace

Result<models::Channel> UploadChannelWatermarkAction::Execute(
    const models::Channel& channel, const httpx::UploadedFile& upload) const {
  const std::string relative = base::JoinPath(
      {watermarkDirectory(), std::to_string(channel.ID) + "-" + std::to_string(clock::Unix()) + "." +
                                 httpx::FileExtension(upload)});
  VEK_TRY(std::string absolute, base::JoinConfined(m_->WatermarkDiskRoot(), relative));
  VEK_RETURN_IF_ERROR(makeDirs(absolute.substr(0, absolute.rfind('/'))));
  VEK_RETURN_IF_ERROR(writeUpload(upload, absolute));

  models::Attrs attrs;
  attrs.Set("watermark_path", relative).Set("watermark_enabled", true);
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::UpdateChannel(m_->App->Q, channel.ID, attrs)));
  // Within one second the new file has the old one's name: it is kept.
  return afterRowWrite(*m_, channel, absolute);
}

Result<models::Channel> RemoveChannelWatermarkAction::Execute(const models::Channel& channel) const {
  models::Attrs attrs;
  attrs.Set("watermark_path", std::optional<std::string>()).Set("watermark_enabled", false);
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::UpdateChannel(m_->App->Q, channel.ID, attrs)));
  return afterRowWrite(*m_, channel, "");
}

Result<std::string> FindChannelWatermarkFileQuery::Execute(const models::Channel& channel) const {
  const std::string relative = channel.WatermarkPathString();
  if (!relative.empty()) {
    Result<std::string> path = base::JoinConfined(m_->WatermarkDiskRoot(), relative);
    struct stat st;
    if (path.ok() && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return httpx::Abort(404, "Watermark not found");
}

}  // namespace vekplane::modules::channel
