#ifndef VEKPLANE_WEB_FILE_H_
#define VEKPLANE_WEB_FILE_H_

// The static-file answers: one file's bytes with the content type from the
// extension (else the first bytes), "Last-Modified" and an "ETag" when the
// file has them, the conditional requests of RFC 9110 (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range) and byte
// ranges (one range as 206 with Content-Range, several as
// multipart/byteranges, none satisfiable as 416). The rules follow Go's
// http.ServeContent, which is what clients of the old server saw.
//
//   web::ServeFile(w, r, "/srv/watermarks/5.png");        // a file on disk
//   web::ServeEmbedded(w, r, app->Public, "robots.txt");   // an embedded file
//
// Embedded files have no modification time; each gets one ETag, the hash of
// its bytes computed once per process, so conditional requests can still be
// answered 304. Stateless apart from that cache (guarded by its own mutex);
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "base/time.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace vekplane::web {

// The bytes of one answer, read in pieces.
class Content {
 public:
  virtual ~Content() = default;
  virtual int64_t Size() const = 0;
  // Up to `n` bytes from `offset`.
  virtual Result<std::string> ReadAt(int64_t offset, size_t n) const = 0;
};

// Content over bytes that outlive it.
class BytesContent : public Content {
 public:
  explicit BytesContent(std::string_view data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<std::string> ReadAt(int64_t offset, size_t n) const override;

 private:
  std::string_view data_;
};

// Answers `content` for `name` (whose extension chooses the content type
// unless the answer already has one) with modification time `modtime`.
// An ETag already set on w's header takes part in the conditions.
void ServeContent(httpd::ResponseWriter& w, httpd::Request& r, std::string_view name,
                  std::optional<Time> modtime, const Content& content);

// The file at `path` on disk; a missing or unreadable file is the plain
// "404 page not found", a directory likewise.
void ServeFile(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path);

// The file `path` of `fs` with its ETag; missing: the plain 404.
void ServeEmbedded(httpd::ResponseWriter& w, httpd::Request& r, const base::EmbeddedFS& fs,
                   std::string_view path);

// The ETag of embedded bytes: a quoted prefix of their SHA-256.
std::string ContentETag(std::string_view data);

// The plain-text error of the file server: "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and `text` + "\n".
void PlainError(httpd::ResponseWriter& w, int status, std::string_view text);

// The type of a file name's extension ("text/css; charset=utf-8" for
// ".css"); "" for an unknown one.
std::string_view TypeByExtension(std::string_view name);
// The type told by the first bytes: an image type, else text or binary.
std::string DetectContentType(std::string_view head);

// ---- the header rules, exposed for tests and fuzzing ----

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
enum class RangeError { kNone, kInvalid, kNoOverlap };
// The ranges a Range header asks of `size` bytes; an empty header gives
// none. Syntax errors are kInvalid; ranges all past the end kNoOverlap.
RangeError ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>* out);

// An HTTP date in any of the three forms of RFC 9110 (IMF-fixdate,
// RFC 850, asctime); none otherwise.
std::optional<Time> ParseHTTPDate(std::string_view s);

// What the conditional headers decide for a request of an entity with
// `etag` (may be empty) and `modtime`: 0 to go on serving, else the status
// to answer (304 or 412). *range_header is the Range header that still
// applies (cleared when If-Range does not match).
int CheckPreconditions(const httpd::Request& r, std::string_view etag,
                       std::optional<Time> modtime, std::string* range_header);

}  // namespace vekplane::web

#endif  // VEKPLANE_WEB_FILE_H_
