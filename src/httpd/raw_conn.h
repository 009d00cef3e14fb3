#ifndef VEKPLANE_HTTPD_RAW_CONN_H_
#define VEKPLANE_HTTPD_RAW_CONN_H_

// RawConn is a blocking TCP client for tests: it sends bytes exactly as
// given (malformed requests included) and reads HTTP/1.1 answers, so tests
// can talk to a server on 127.0.0.1 below the level of an HTTP client.
// Every read gives up after the connection's timeout. Not thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "base/header.h"
#include "base/result.h"

namespace vekplane::httpd {

struct RawResponse {
  int Status = 0;
  std::string StatusLine;
  base::Header Header;
  std::string Body;
  bool Chunked = false;
};

class RawConn {
 public:
  RawConn() = default;
  ~RawConn();
  RawConn(RawConn&& other) noexcept;
  RawConn& operator=(RawConn&& other) noexcept;

  // Connects to 127.0.0.1:port.
  static Result<RawConn> Dial(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Error Send(std::string_view data);
  // Reads one answer; a body is read by Content-Length, as chunks, or up to
  // the end of the connection. With `head` the answer has no body.
  Result<RawResponse> ReadResponse(bool head = false);
  // Reads whatever arrives next (at least one byte), "" at the end of the
  // connection.
  Result<std::string> ReadSome();
  // Whether the server has closed the connection (reads the end or a reset
  // within the timeout).
  bool WaitClosed();
  void Close();
  int fd() const { return fd_; }

 private:
  Error Fill();  // reads more bytes into buf_
  Result<std::string> ReadLine();
  Result<std::string> ReadN(size_t n);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  int last_errno_ = 0;
};

// Sends `request` on a fresh connection and reads the answer (`head`: an
// answer to HEAD, which has no body whatever its length says).
Result<RawResponse> RoundTrip(int port, std::string_view request, bool head = false);

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_RAW_CONN_H_
