#ifndef VEKPLANE_HTTPD_CONNECTION_H_
#define VEKPLANE_HTTPD_CONNECTION_H_

// Connection is one accepted connection and its state machine: the TLS
// handshake when the server speaks TLS, waiting for a request (idle, under
// the idle time limit), reading its header section (under the header time
// limit) and its body (into memory or a spool, under the body time limits),
// refusing what never reaches a handler, handing the request to a handler
// (dispatch.cpp: the fast path on the loop or the Handler on a worker),
// writing the answer, and the next request or a lingering close.
//
// Everything touching the socket, the parser and the read buffer runs on the
// connection's loop. A request served by a worker reaches the socket only by
// posting an operation to the loop and waiting for its completion
// (RunOnLoop), and the loop leaves the connection alone while the worker has
// it, so the two never touch it at once. Internal to httpd.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/body_spool.h"
#include "httpd/head_reader.h"
#include "httpd/listener.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "httpd/server_impl.h"
#include "httpd/tls_internal.h"

namespace vekplane::httpd::internal {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using steady = std::chrono::steady_clock;

  Connection(Server::Impl* srv, Loop* loop, tcp::socket socket);
  ~Connection();

  Connection* next() const { return next_; }

  // ---- on the loop ----

  void Start();
  // Idle, or still reading a request body: no handler has the connection.
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kBody) Close();
  }
  void Close();
  void CheckDeadline(steady::time_point now) {
    if (now >= deadline_) Close();
  }

  // ---- called on the worker thread serving the current request ----

  // Runs `op` (given a completion callback) on the loop and waits for it.
  template <class Op>
  error_code RunOnLoop(Op op) {
    std::promise<error_code> done;
    std::future<error_code> result = done.get_future();
    boost::asio::post(loop_->ioc, [&] { op([&](error_code ec) { done.set_value(ec); }); });
    return result.get();
  }
  error_code WriteRaw(std::string_view data);

 private:
  friend class ConnWriter;
  friend class DetachedConnAnswer;
  enum class Phase { kIdle, kHeader, kBody, kActive };

  // While a request body is read, its whole-body limit applies as well.
  void SetIODeadline();

  // Reads what the socket has into the buffer, at most `max` bytes; when it
  // has nothing, waits for it (by `deadline_`) and calls `again`. Returns
  // whether bytes were read; on the end of the connection or an error the
  // connection is closed and `fail` gets the error.
  template <class Again, class Fail>
  bool ReadSome(size_t max, Again again, Fail fail);

  // TLS reads and writes on the non-blocking socket: the wait the socket
  // needs before trying again, or none with `*n` and `*ec` set (eof when the
  // peer closed).
  std::optional<tcp::socket::wait_type> TlsWant(int ret, error_code* ec);
  std::optional<tcp::socket::wait_type> TlsRead(boost::asio::mutable_buffer b, size_t* n, error_code* ec);
  std::optional<tcp::socket::wait_type> TlsWrite(const char* p, size_t len, size_t* n, error_code* ec);

  // The handshake, under the header time limit; a certificate that is not
  // there yet is asked for again every little while, up to the TLS options'
  // wait, without holding the loop.
  void Handshake();

  // Writes [p, p+n), waiting (by the I/O time limit) while the socket is
  // full, then calls done.
  template <class Done>
  void WriteBytes(const char* p, size_t n, Done done);

  // Waits for the next request: the rest of a pipelined one, or its first
  // byte (closing the connection when the server shuts down meanwhile).
  void WaitForRequest();
  void OnReadable();
  void BeginHeader();
  void ParseHeader();
  void OnHeaderError(error_code ec);
  void OnHeader();

  // Feeds the buffered bytes to the parser, reading more as needed, until
  // body bytes land in [out, out+n), the body ends or an error; then calls
  // done(error, bytes). On the loop.
  template <class Done>
  void BodyRead(char* out, size_t n, Done done);
  template <class Done>
  void BodyStep(size_t n, Done done);
  // How many bytes may wait in the buffer for the parser to take them in the
  // body: in a chunked body, a chunk-size line (one short line) or the
  // trailer section (as large as a header). Beast keeps either until it ends.
  size_t StuckLimit() const;
  error_code StuckError() const;
  void StartBody(std::unique_ptr<Request> req);
  void ReadRequestBody(std::shared_ptr<std::unique_ptr<Request>> req);
  void OnBodyError(const error_code& ec);

  // ---- dispatch.cpp: from a whole request to its handler and back ----

  // The request is whole: to the fast path when there is one and the body
  // is in memory, else to a worker.
  void Dispatch(std::unique_ptr<Request> req);
  void Submit(std::unique_ptr<Request> req);
  // Serves `req` with the InlineHandler (`on_loop`, on the loop) or the
  // Handler (on a worker), then hands the answer, its detaching or the
  // declined request on: one path for both.
  void Serve(std::shared_ptr<Connection> self, std::unique_ptr<Request> req, bool on_loop);
  void StartDetached(DetachStart start, bool head, bool http10, bool keep_alive);

  // Answers a request that did not get to a handler, then closes.
  void Reject(int status, std::string_view detail);
  // Sends `out_`, then goes on to the next request or closes. The request
  // was read whole before it was served.
  void Respond(bool keep_alive);
  void AfterResponse(bool keep_alive);
  // Sends FIN, then drops what the client still sends for a moment, so that
  // it reads our answer instead of a reset. When the request was read whole
  // and nothing more has come, the connection closes at once.
  void LingeringClose(bool request_read);
  void Discard();

  Server::Impl* srv_;
  Loop* loop_;
  Connection* prev_ = nullptr;  // in loop_'s list
  Connection* next_ = nullptr;
  tcp::socket socket_;
  SSL* ssl_ = nullptr;  // TLS connections only
  steady::time_point cert_wait_until_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;  // the answer being written by the loop
  std::string remote_, local_;
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  bool first_ = true;  // serving the connection's first request
  size_t lingered_ = 0;  // bytes dropped while closing
  steady::time_point header_deadline_;
  // When the loop closes the connection; max when no limit runs.
  steady::time_point deadline_ = steady::time_point::max();

  bool line_checked_ = false;  // the request line is known to fit

  // Per request; touched by the worker while the request is served and by
  // the loop before and after, never at the same time.
  bool expect_continue_ = false;
  bool close_after_ = false;
  bool inline_ = false;  // served on the loop by the InlineHandler
  // The body being read before the request is served: in memory, and past
  // body_memory_bytes in the spool, with body_ as the staging buffer.
  std::string body_;
  BodySpool spool_;
  steady::time_point body_deadline_ = steady::time_point::max();
};

template <class Done>
void Connection::WriteBytes(const char* p, size_t n, Done done) {
  while (n > 0) {
    error_code ec;
    size_t k = 0;
    auto wait = tcp::socket::wait_write;
    if (closed_) {
      ec = boost::asio::error::operation_aborted;
    } else if (ssl_ != nullptr) {
      if (auto want = TlsWrite(p, n, &k, &ec)) {
        wait = *want;
        ec = boost::asio::error::would_block;
      }
    } else {
      k = socket_.write_some(boost::asio::buffer(p, n), ec);
    }
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      SetIODeadline();
      socket_.async_wait(wait, [self = shared_from_this(), p, n, done](error_code wec) mutable {
        if (wec || self->closed_) {
          self->Close();
          return done(wec ? wec : boost::asio::error::operation_aborted);
        }
        self->WriteBytes(p, n, std::move(done));
      });
      return;
    }
    if (ec) {
      Close();
      return done(ec);
    }
    p += k;
    n -= k;
  }
  deadline_ = steady::time_point::max();
  done(error_code());
}

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_CONNECTION_H_
