#ifndef VEKPLANE_HTTPX_MULTIPART_H_
#define VEKPLANE_HTTPX_MULTIPART_H_

// Reading of multipart/form-data bodies (Go's mime/multipart Reader and
// ReadForm): a streaming part reader over a request Body, and the whole
// form with its text fields in memory and its files in memory up to a budget,
// larger ones in temporary files. Not thread-safe; a form belongs to one
// request.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/header.h"
#include "base/result.h"
#include "base/values.h"
#include "httpd/request.h"
#include "httpx/input.h"

namespace vekplane::httpx {

// Reads the parts of one multipart body in order.
class MultipartReader {
 public:
  MultipartReader(httpd::Body& body, std::string_view boundary);

  // Moves to the next part, skipping what is left of the current one, and
  // reads its header. False after the final boundary; an error when the body
  // is malformed or ends early.
  Result<bool> NextPart(base::Header* header);
  // Reads the current part's bytes; 0 at the part's end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  Error Fill();  // reads more of the body into buf_
  Result<std::string> ReadLine(size_t max);
  bool IsBoundaryLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;

  httpd::Body& body_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  const std::string dash_boundary_;       // "--" boundary
  std::string nl_ = "\r\n";               // "\n" when the body uses bare newlines
  std::string nl_dash_boundary_;          // nl_ "--" boundary
  bool in_part_ = false;
  bool part_done_ = false;
  int64_t part_read_ = 0;
  int parts_read_ = 0;
  int64_t header_bytes_left_ = 10 << 20;
  int headers_left_ = 10000;
};

// Temporary files of one request's uploads; the destructor removes them.
class TempFiles {
 public:
  TempFiles() = default;
  ~TempFiles() { RemoveAll(); }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // A new empty file (0600) in the system's temporary folder; its path in
  // `*path` and an open descriptor.
  Result<int> Create(std::string* path);
  void RemoveAll();
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

struct MultipartForm {
  base::Values Value;                                              // text fields
  std::vector<std::pair<std::string, std::vector<UploadedFile>>> File;  // file fields, in order
};

// Reads a whole form. Text fields, part headers and per-field overhead may
// take `max_memory` + 10 MiB, file bytes `max_memory` in memory; a file that
// would pass that goes to a temporary file registered in `temp`. At most
// 1000 parts and 10000 header fields. On an error every temporary file made
// so far is removed.
Result<MultipartForm> ReadMultipartForm(httpd::Body& body, std::string_view boundary, int64_t max_memory,
                                        TempFiles* temp);

// Go's filepath.Base: the last element of a "/"-separated path, "." for the
// empty path, "/" for a path of slashes.
std::string BaseName(std::string_view path);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_MULTIPART_H_
