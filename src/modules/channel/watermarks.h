#ifndef VEKPLANE_MODULES_CHANNEL_WATERMARKS_H_
#define VEKPLANE_MODULES_CHANNEL_WATERMARKS_H_

// A channel's watermark image: upload (which switches the watermark on),
// removal (which switches it off) and the file that the internal watermark
// endpoint serves to ffmpeg. Files live under the module's
// WatermarkDiskRoot in "watermarks/", named "<channel id>-<unix
// seconds>.<extension>"; the row keeps that path relative to the root.
// A stored path comes from the database, so it is reached only through a
// confining join under the root: a path that would leave it is never
// opened or removed.
//
// Upload and removal reconcile the channel's MediaMTX paths afterwards
// (best effort) and record no event. A previous image is removed only once
// the row no longer names it, and never when it is the file just written
// (two uploads within one second share a name). A channel deleted by
// another request before the re-read answers 404 "Channel not found".
//
// No locks: two uploads for one channel at once are not coordinated, the
// row names whichever wrote last. Each use case holds only a pointer to its
// Module; any thread.

#include <string>

#include "base/result.h"
#include "httpx/input.h"
#include "models/channel.h"

namespace vekplane::modules::channel {

class Module;

class UploadChannelWatermarkAction {
 public:
  explicit UploadChannelWatermarkAction(Module* m) : m_(m) {}
  // `channel` is the stored one. Errors of the directory, the upload, the
  // file and the row write are returned as they are; a partly written file
  // stays. Returns the channel read again after the reconciliation.
  Result<models::Channel> Execute(const models::Channel& channel,
                                  const httpx::UploadedFile& upload) const;

 private:
  Module* m_;
};

class RemoveChannelWatermarkAction {
 public:
  explicit RemoveChannelWatermarkAction(Module* m) : m_(m) {}
  // Writes watermark_path NULL and watermark_enabled false (also when no
  // image was named), then removes the old file (a failure is ignored).
  Result<models::Channel> Execute(const models::Channel& channel) const;

 private:
  Module* m_;
};

class FindChannelWatermarkFileQuery {
 public:
  explicit FindChannelWatermarkFileQuery(Module* m) : m_(m) {}
  // The absolute path of the named image when it is a regular file under
  // the disk root (whether the watermark is on does not matter); otherwise HTTPError
  // 404 "Watermark not found".
  Result<std::string> Execute(const models::Channel& channel) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::channel

#endif  // VEKPLANE_MODULES_CHANNEL_WATERMARKS_H_
