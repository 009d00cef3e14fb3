#ifndef VEKPLANE_HTTPD_CONN_WRITER_H_
#define VEKPLANE_HTTPD_CONN_WRITER_H_

// ConnWriter is the ResponseWriter the server gives a handler for one
// request on a connection: it buffers a small answer so that it goes out
// with a Content-Length, streams a large or flushed one (framing.h decides
// the framing), and can hand the answer over to a detached answer instead.
// On a worker its writes go to the connection's loop and wait for it; on
// the fast path they are left for the loop to send once the handler has
// returned. Internal to httpd. It belongs to the handler's thread; not
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/framing.h"
#include "base/header.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace vekplane::httpd::internal {

class Connection;

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection* c, const Request& r, bool keep_alive_wanted)
      : conn_(c), frame_(r.Method == "HEAD", r.ProtoMinor == 0, keep_alive_wanted) {}

  base::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  // Hands the answer over to `start` (see detached.h), which the connection
  // runs once the handler has returned.
  bool Detach(DetachStart start) override;

  // Completes the answer after the handler has returned: the bytes still to
  // send, which the caller writes.
  std::string Finish();

  bool wrote_header() const { return wrote_header_; }
  bool detached() const { return static_cast<bool>(detach_start_); }
  DetachStart TakeDetached() { return std::move(detach_start_); }
  bool head() const { return frame_.head_request(); }
  bool http10() const { return frame_.http10(); }
  // Before the answer has begun: whether the client asked to keep the
  // connection.
  bool keep_alive_wanted() const { return frame_.keep_alive(); }

  bool headers_sent() const { return headers_sent_; }
  bool failed() const { return static_cast<bool>(failed_); }
  bool keep_alive() const { return frame_.keep_alive() && !failed_; }

 private:
  // The bytes that send what is buffered, the header first when it has not
  // gone yet.
  std::string Frame(bool last);
  Error Send(bool last);
  void WriteRest(std::string_view out);

  Connection* conn_;
  ResponseFrame frame_;
  base::Header header_;
  base::Header sent_header_;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  int64_t written_ = 0;
  std::string buf_;
  Error failed_;
  DetachStart detach_start_;
};

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_CONN_WRITER_H_
