#ifndef VEKPLANE_HTTPD_BODY_SPOOL_H_
#define VEKPLANE_HTTPD_BODY_SPOOL_H_

// BodySpool is where a request body past the server's memory threshold goes
// while the connection reads it: a temporary file (0600) that becomes the
// request's Body once the body is whole, and is removed when that Body goes.
// Internal to httpd. Owned by one connection; not thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/request.h"

namespace vekplane::httpd::internal {

class BodySpool {
 public:
  BodySpool() = default;
  ~BodySpool() { Discard(); }
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  bool open() const { return fd_ >= 0; }
  // A new empty file (0600) in `dir` (empty: the system's temporary folder).
  Error Create(const std::string& dir);
  Error Write(std::string_view data);
  // The written bytes as a body, read from the start; the spool is empty
  // afterwards.
  std::unique_ptr<Body> Take();
  void Discard();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_BODY_SPOOL_H_
