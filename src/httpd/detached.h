#ifndef VEKPLANE_HTTPD_DETACHED_H_
#define VEKPLANE_HTTPD_DETACHED_H_

// DetachedAnswer is an answer that a handler hands over to asynchronous code
// running on the connection's I/O thread, so that a long transfer (a relayed
// segment, a stalled upstream) holds no worker and no I/O thread. The
// handler calls Detach and returns; once it has returned, `start` runs on the
// connection's event loop with the answer, and everything after that runs
// there too: each call below must be made on that loop (Context()), and each
// completion is called there.
//
// Include this only from translation units that run asynchronous work on the
// server's loops (it brings in Asio).

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/header.h"
#include "httpd/response_writer.h"

namespace vekplane::httpd {

class DetachedAnswer {
 public:
  virtual ~DetachedAnswer() = default;
  // The connection's event loop.
  virtual boost::asio::io_context& Context() = 0;
  // Whether the request was HEAD (WriteBody then sends nothing).
  virtual bool HeadRequest() const = 0;
  // Sets the status and header: a valid Content-Length in `header` is the
  // body's length, otherwise the body is chunked (HTTP/1.0: ends with the
  // connection); "Connection: close" closes the connection after the
  // answer. `header` is the whole header: fields set on the writer before
  // it was detached are not sent. Nothing is sent until the first
  // WriteBody or End.
  virtual void WriteHead(int status, const base::Header& header) = 0;
  // Sends `data` (which must stay valid until `done`) with what is pending,
  // and calls done(true) once it is written, done(false) when the client is
  // gone or the write timed out (the connection is closed then).
  virtual void WriteBody(std::string_view data, std::function<void(bool)> done) = 0;
  // The answer is complete: sends what is left and goes on with the
  // connection's next request. At most one of End and Abort, once.
  virtual void End() = 0;
  // The answer is cut short: closes the connection, so that the client sees
  // an incomplete answer.
  virtual void Abort() = 0;
  // `fn` runs once (on the loop) when the client goes away or the server
  // closes the connection before End or Abort; it runs at once when that has
  // already happened.
  virtual void OnGone(std::function<void()> fn) = 0;
};

// Hands the answer of `w` over to `start` (see above): w.Detach(start).
// False, and nothing done, when `w` is neither the server's own writer of a
// request nor a writer wrapping it that forwards Detach, or when its answer
// has begun.
inline bool Detach(ResponseWriter& w, DetachStart start) { return w.Detach(std::move(start)); }

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_DETACHED_H_
