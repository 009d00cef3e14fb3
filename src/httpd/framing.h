#ifndef VEKPLANE_HTTPD_FRAMING_H_
#define VEKPLANE_HTTPD_FRAMING_H_

// Response framing: how an answer's status, header and body go on the wire.
// ResponseFrame is the one place that decides it for every writer of the
// server (the handler's writer and the detached answer): the status a
// handler may send, the body's length from its Content-Length, chunking when
// the length is unknown, and whether the connection stays open (a handler's
// "Connection: close" closes it; so does a body shorter than declared). The
// framing fields a handler sets (Content-Length, Transfer-Encoding,
// Connection) are the server's to write; other fields go out as set, a name
// that is not a token dropped and a line break in a value blanked.
// Internal to httpd. A ResponseFrame belongs to one writer; not
// thread-safe. ErrorAnswer and DateField are thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/header.h"

namespace vekplane::httpd::internal {

// Answers are buffered up to this size so that they go out with a
// Content-Length; past it they are streamed.
inline constexpr size_t kResponseBuffer = 64 << 10;

class ResponseFrame {
 public:
  // `keep_alive`: whether the client asked to keep the connection.
  ResponseFrame(bool head_request, bool http10, bool keep_alive)
      : head_request_(head_request), http10_(http10), keep_alive_(keep_alive) {}

  // Fixes the status (one outside 200-999 is sent as 500), whether it
  // allows a body (204 and 304 do not), the body's length when `header`
  // has a valid Content-Length, and the connection's end when it says
  // "Connection: close".
  void SetStatus(int status, const base::Header& header);
  // The body's length, known once a buffered answer is complete.
  void SetLength(int64_t n) { declared_ = n; }
  // Appends the status line and header section to `out`, the handler's
  // `header` with the server's framing. A body of unknown length is chunked
  // (HTTP/1.0: it ends with the connection); `closing` (the server shuts
  // down, or the request's framing cannot be trusted) ends the connection
  // after this answer.
  void AppendHead(const base::Header& header, bool closing, std::string& out);
  // Appends body bytes as they go on the wire: a chunk when chunked.
  void AppendBody(std::string_view data, std::string& out) const;
  // Appends the end of the body: the last chunk when chunked.
  void AppendEnd(std::string& out) const;
  // The body ended after `written` bytes: short of its declared length the
  // client waits for more, so the connection must close.
  void Ended(int64_t written) {
    if (declared_ >= 0 && written < declared_ && body_allowed_ && !head_request_) keep_alive_ = false;
  }

  int status() const { return status_; }
  bool body_allowed() const { return body_allowed_; }
  int64_t declared() const { return declared_; }  // -1: unknown
  bool chunked() const { return chunked_; }
  bool keep_alive() const { return keep_alive_; }
  bool head_request() const { return head_request_; }
  bool http10() const { return http10_; }

 private:
  const bool head_request_;
  const bool http10_;
  bool keep_alive_;
  bool body_allowed_ = true;
  bool chunked_ = false;
  int status_ = 200;
  int64_t declared_ = -1;
};

// The canned answer to a request that never reaches a handler; it closes
// the connection.
std::string ErrorAnswer(int status, std::string_view detail);

// The Date field of the calling thread's answers ("Date: ...\r\n"),
// formatted once a second.
const std::string& DateField();

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_FRAMING_H_
