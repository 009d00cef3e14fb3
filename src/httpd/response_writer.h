#ifndef VEKPLANE_HTTPD_RESPONSE_WRITER_H_
#define VEKPLANE_HTTPD_RESPONSE_WRITER_H_

// ResponseWriter is how a handler answers (Go's http.ResponseWriter). Header()
// is changed before the status is written; WriteHeader sends the status once
// (later calls are ignored); Write without WriteHeader first writes 200.
// Small answers are buffered and sent with a Content-Length; a handler that
// calls Flush, writes a large body, or sets its own Content-Length streams it.
// A ResponseWriter belongs to the handler's thread; it is not thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/header.h"

namespace vekplane::httpd {

class DetachedAnswer;  // httpd/detached.h

// What a handler hands its answer over to (see httpd/detached.h).
using DetachStart = std::function<void(std::shared_ptr<DetachedAnswer>)>;

// The header type is base's; httpd's own code names it unqualified.
using base::Header;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the status is written have no
  // effect.
  virtual base::Header& Header() = 0;
  // Sends the status line and the header (statuses outside 200-999 are
  // written as 500). A status of 204 or 304 has no body.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the client is gone, the status allows no
  // body, or more bytes than a declared Content-Length are written.
  virtual Error Write(std::string_view data) = 0;
  // Sends everything written so far to the client now.
  virtual Error Flush() = 0;
  // Hands the answer over to `start`, run on the connection's event loop
  // once the handler has returned (httpd/detached.h). False, and nothing
  // done, when the writer cannot: only the server's own writer can, before
  // its answer has begun. A writer that wraps another forwards this to it.
  virtual bool Detach(DetachStart start);
};

// A ResponseWriter that records the answer in memory, for handler tests
// (Go's httptest.ResponseRecorder).
class ResponseRecorder : public ResponseWriter {
 public:
  base::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;

  int Code = 200;            // the status written (200 when none was)
  base::Header HeaderMap;   // the header as it stood when the status was written
  std::string Body;          // the bytes written
  bool Flushed = false;
  bool WroteHeader = false;

 private:
  base::Header header_;
};

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_RESPONSE_WRITER_H_
