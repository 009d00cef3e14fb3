/*
 * Provides a blocking IPv4 client socket to the loopback interface, for sending raw bytes to the
 * server and reading back what it answers. Dial connects with send and receive timeouts, and Send
 * writes every byte. Fill appends received bytes to buf_, which ReadLine, ReadN and ReadResponse
 * consume from the front. ReadSome drains buf_ and WaitClosed waits for the peer to close.
 * RoundTrip dials, sends one request and reads one response.
 */
#include "httpd/raw_conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/text.h"

namespace vekplane::httpd {

RawConn::~RawConn() { Close(); }

// The moved-from object gets fd -1, so only one destructor closes the socket.
RawConn::RawConn(RawConn&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)), eof_(other.eof_) {
  other.fd_ = -1;
}

RawConn& RawConn::operator=(RawConn&& other) noexcept {
  if (this != &other) {
    // Any socket already held is closed before the other one is taken over.
    Close();
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    eof_ = other.eof_;
    other.fd_ = -1;
  }
  return *this;
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<RawConn> RawConn::Dial(int port, std::chrono::milliseconds timeout) {
  RawConn c;
  c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any later failure, c's destructor closes the socket.
  if (c.fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  timeval tv{};
  // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 us. A blocked
  // send or recv then fails once it passes.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(std::string("connect: ") + std::strerror(errno));
  }
  return c;
}

Error RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // loops over the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("send: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error RawConn::Fill() {
  // Once EOF has been seen, every later Fill fails without reading.
  if (eof_) return Error("unexpected end of connection");
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The errno is kept so that WaitClosed can tell a reset from a timeout.
      last_errno_ = errno;
      return Error(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
      return Error("unexpected end of connection");
    }
    // Each call reads once and appends at most 16384 bytes.
    buf_.append(tmp, static_cast<size_t>(n));
    return Error();
  }
}

Result<std::string> RawConn::ReadLine() {
  while (true) {
    // Only CRLF ends a line, and bytes after it stay in buf_ for the next read.
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    VEK_RETURN_IF_ERROR(Fill());
  }
}

Result<std::string> RawConn::ReadN(size_t n) {
  while (buf_.size() < n) VEK_RETURN_IF_ERROR(Fill());
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

Result<RawResponse> RawConn::ReadResponse(bool head) {
  RawResponse r;
  VEK_TRY(r.StatusLine, ReadLine());
  // "HTTP/1.1 200" is exactly 12 bytes, and the status digits start at offset 9.
  if (r.StatusLine.size() < 12 || r.StatusLine.compare(0, 5, "HTTP/") != 0) {
    return Error("malformed status line " + base::Quote(r.StatusLine));
  }
  r.Status = std::atoi(r.StatusLine.c_str() + 9);
  while (true) {
    VEK_TRY(std::string line, ReadLine());
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Error("malformed header line " + base::Quote(line));
    r.Header.Add(line.substr(0, colon), base::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  // HEAD answers, 204, 304 and 1xx responses are returned without reading a body.
  if (head || r.Status == 204 || r.Status == 304 || r.Status / 100 == 1) return r;
  // Only a field whose whole value matches "chunked" is decoded as chunks.
  if (base::EqualFoldASCII(r.Header.Get("Transfer-Encoding"), "chunked")) {
    r.Chunked = true;
    while (true) {
      VEK_TRY(std::string size_line, ReadLine());
      // The size line is hex: "1a" is 26 bytes.
      size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        VEK_TRY(std::string end, ReadLine());
        break;
      }
      VEK_TRY(std::string chunk, ReadN(size));
      r.Body += chunk;
      // Each chunk's data is followed by a CRLF, read as an empty line.
      VEK_TRY(std::string crlf, ReadLine());
    }
  } else if (r.Header.Has("Content-Length")) {
    VEK_TRY(r.Body, ReadN(std::stoul(r.Header.Get("Content-Length"))));
  } else {
    // With neither framing, the body runs until the server closes; any error other than EOF is
    // returned.
    while (!eof_) {
      if (Error err = Fill(); err && !eof_) return err;
    }
    r.Body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

Result<std::string> RawConn::ReadSome() {
  if (buf_.empty()) {
    if (Error err = Fill()) {
      // EOF with nothing buffered comes back as an empty string, not an error.
      if (eof_) return std::string();
      return err;
    }
  }
  return std::exchange(buf_, std::string());
}

// Data is discarded until the peer closes. EOF returns true, a reset returns true, and any other
// error, such as a timeout, returns false.
bool RawConn::WaitClosed() {
  while (true) {
    Error err = Fill();
    if (eof_) return true;
    if (err) return last_errno_ == ECONNRESET;
    buf_.clear();
  }
}

// The connection is closed when c goes out of scope after the one response.
Result<RawResponse> RoundTrip(int port, std::string_view request, bool head) {
  VEK_TRY(RawConn c, RawConn::Dial(port));
  VEK_RETURN_IF_ERROR(c.Send(request));
  return c.ReadResponse(head);
}

}  // namespace vekplane::httpd
