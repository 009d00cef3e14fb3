#ifndef VEKPLANE_HTTPD_SERVER_H_
#define VEKPLANE_HTTPD_SERVER_H_

// Server is the system's HTTP/1.1 server. Each I/O thread runs its own event
// loop with its own listening socket on the shared port (SO_REUSEPORT), so a
// connection is accepted, read and written by one thread without crossing to
// another. Connections are kept alive between requests and may pipeline; the
// header section must arrive within a time limit; a request whose Host is not
// host[:port], or that does not parse, is answered 4xx before any handler
// sees it. Shutdown stops accepting, closes idle connections and lets requests
// in flight finish within a deadline.
//
// Where handlers run. The Handler runs on a bounded pool of worker threads,
// where blocking work (database, outbound HTTP, child processes) is allowed:
// a blocked handler holds one worker and never an I/O thread. Handing each
// request to a worker and back costs two thread wake-ups, which dominates the
// cost of a small answer, so a server may also have an InlineHandler: a fast
// path that runs on the I/O thread itself, before the Handler, and either
// answers or declines. It must never block: no database, no outbound calls, no
// sleeping, no lock held for long, nothing whose time depends on another
// process; a cached lookup that answers on a hit and declines on a miss is the
// intended shape. A declined request goes to the Handler on a worker with
// everything the fast path set on it (Request::SetContext values included),
// so the fast path can do the cheap half of the work and leave the rest. The
// fast path is one function per server, which a router builds from the routes
// it marks non-blocking, rather than a flag on the Handler: the default (no
// InlineHandler) is always safe, and opting a route in is one visible
// decision where the routes are built.
//
// Bodies. A request's body is read whole by the I/O thread before any
// handler runs, so a client that sends it slowly (or never) holds no worker:
// a handler gets a complete body or none. What a request may send is decided
// from its header section (ServerOptions::body_limits): a declared length
// past the limit, or a multipart form where no files are taken, is refused
// 413 before a byte of the body is read; a chunked body is refused 413 as it
// passes the limit. Up to body_memory_bytes the body is kept in memory,
// beyond that in a temporary file (0600) removed when the request ends. The
// body must keep arriving (io_timeout between reads) and be complete within
// read_body_timeout; otherwise the connection is closed. "Expect:
// 100-continue" is answered once the limits have been checked. Only a body
// held in memory goes through the InlineHandler. A request
// line longer than kMaxRequestLine gets 414.
//
//   httpd::Server srv(opts, [](httpd::ResponseWriter& w, httpd::Request& r) {
//     w.WriteHeader(204);
//   });
//   if (Error err = srv.Listen("127.0.0.1:0")) ...;
//   int port = srv.Port();
//   ...
//   srv.Shutdown(std::chrono::seconds(5));
//
// The methods of Server are thread-safe; Shutdown and the destructor wait
// for the I/O threads, so an InlineHandler must not call them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/header.h"
#include "base/values.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace vekplane::httpd {

struct TlsContext;  // httpd/tls.h

// The longest request line (method, target and version, without the line
// end) the server reads; a longer one gets 414 URI Too Long.
inline constexpr size_t kMaxRequestLine = 8 << 10;

// What one request may send as its body.
struct BodyLimits {
  // Largest body in bytes; 0: no limit.
  uint64_t max_bytes = 1 << 20;
  // Whether a multipart/form-data body (an upload) is taken at all.
  bool files = true;
};

// Runs on a worker thread; may block.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Runs on an I/O thread and must not block (see above). Returns true when it
// has answered the request, false to hand it to the Handler; a fast path that
// wrote anything has answered, whatever it returns. Its answer goes out once
// it returns (Flush only marks the answer as streamed), so it should be small.
// The request's OnEnd callbacks run on the I/O thread too when it answers.
using InlineHandler = std::function<bool(ResponseWriter&, Request&)>;

struct ServerOptions {
  // Every time limit below is off when 0.
  // Time allowed for a request's header section, from the accept (first
  // request) or from the first byte of a later request on the connection
  // (pipelined requests included).
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Time a kept-alive connection may wait for its next request; 0 lets it
  // wait without limit.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time the body may go without a byte arriving while the server reads it,
  // and time allowed for each write of the answer (one Write past the
  // buffer, or Flush).
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Time allowed for a whole request body, from the end of its header
  // section: generous, so that a slow but moving upload gets through.
  std::chrono::milliseconds read_body_timeout{std::chrono::minutes(10)};
  // Largest header section (request line included), and largest trailer
  // section of a chunked body; larger ones get 431 (the trailer: the
  // connection is closed).
  size_t max_header_bytes = 1 << 20;
  // Largest request body when body_limits is empty (multipart forms
  // included); 0: no limit.
  uint64_t max_body_bytes = 1 << 20;
  // The limits of one request's body, decided on the I/O thread from its
  // header section (it must not block; a route lookup is the intended
  // shape); called only for requests that have a body. Empty:
  // max_body_bytes, files taken.
  std::function<BodyLimits(const Request&)> body_limits;
  // Bytes of a body kept in memory; a larger body goes to a temporary file.
  size_t body_memory_bytes = 64 << 10;
  // Folder of those temporary files; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  // Event-loop threads; 0: one per CPU the process may run on.
  int io_threads = 0;
  // Threads running the Handler.
  int workers = 64;
  // Connections open at once; a connection past it is closed as soon as it
  // is accepted.
  int max_connections = 50000;
  // The non-blocking fast path; none when empty.
  InlineHandler inline_handler;
  // Where the server reports handler failures and accept errors; none when
  // empty. Accept errors are reported at most once a second. Called from any
  // thread, I/O threads included: it must not block.
  std::function<void(std::string_view)> error_log;
  // When set, every connection speaks TLS (httpd/tls.h); the handshake
  // counts against read_header_timeout.
  std::shared_ptr<TlsContext> tls;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Closes every connection without waiting, then waits for running
  // handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr` ("127.0.0.1:8080", "[::1]:0", ":8080" for every interface;
  // port 0 picks a free one) and starts serving in the background. A port
  // already bound by any socket (one of this process's servers included)
  // fails. First raises the process's soft limit of open files to its hard
  // limit.
  Error Listen(std::string_view addr);
  // The bound port and address ("127.0.0.1:41234"); valid after Listen.
  int Port() const;
  std::string Addr() const;
  // The I/O and worker threads in use; valid after Listen.
  int IOThreads() const;
  int Workers() const;

  // Blocks until Shutdown (or the destructor) has stopped the server.
  void Wait();
  // Listen, then Wait: the blocking form.
  Error ListenAndServe(std::string_view addr);

  // Stops accepting (new connections are refused), closes idle connections
  // (and those whose request body is still arriving), and waits for
  // requests in flight to finish, their connections closing
  // after the answer. When `deadline` passes first, the remaining
  // connections are closed and an error is returned
  // ("http: shutdown deadline exceeded with N connections open").
  Error Shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_SERVER_H_
