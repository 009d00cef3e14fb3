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
// Bodies. A request body declared by Content-Length of at most 64 KiB is read
// by the I/O thread before any handler runs (so a client that declares a body
// and never sends it holds no worker); a larger, chunked or "Expect:
// 100-continue" body is read on demand by the Handler, and such requests skip
// the InlineHandler. What a handler leaves unread is drained by the I/O thread
// after the answer (or the connection is closed).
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
#include "httpd/header.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "httpd/values.h"

namespace vekplane::httpd {

struct TlsContext;  // httpd/tls.h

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
  // Time allowed for each read of the body (one Body::Read) and each write of
  // the answer (one Write past the buffer, or Flush).
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Largest header section (request line included), and largest trailer
  // section of a chunked body; larger ones get 431 (the trailer: the
  // connection is closed).
  size_t max_header_bytes = 1 << 20;
  // Largest request body; a declared larger one gets 413 without reaching
  // the handler, a chunked one fails its Body reads past it. 0: no limit.
  uint64_t max_body_bytes = 0;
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

  // Stops accepting (new connections are refused), closes idle connections,
  // and waits for requests in flight to finish, their connections closing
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
