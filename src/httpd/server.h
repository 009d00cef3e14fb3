#ifndef VEKPLANE_HTTPD_SERVER_H_
#define VEKPLANE_HTTPD_SERVER_H_

// Server is the system's HTTP/1.1 server: a few I/O threads accept
// connections and read and write them asynchronously, while each request's
// Handler runs on a bounded pool of worker threads, where blocking work
// (database, outbound HTTP) is allowed. Connections are kept alive between
// requests; the header section must arrive within a timeout; a request whose
// Host is not host[:port], or that does not parse, is answered 4xx before any
// handler sees it. Shutdown stops accepting, closes idle connections and lets
// requests in flight finish within a deadline.
//
//   httpd::Server srv(opts, [](httpd::ResponseWriter& w, httpd::Request& r) {
//     w.WriteHeader(204);
//   });
//   if (Error err = srv.Listen("127.0.0.1:0")) ...;
//   int port = srv.Port();
//   ...
//   srv.Shutdown(std::chrono::seconds(5));
//
// The methods of Server are thread-safe.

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

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
  // Time allowed for a request's header section, from the accept (first
  // request) or from the first byte of a later request on the connection.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time allowed for each read of the body (one Body::Read) and each write of
  // the answer (one Write past the buffer, or Flush); 0 disables it.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Largest header section (request line included); larger ones get 431.
  size_t max_header_bytes = 1 << 20;
  // Largest request body; a declared larger one gets 413 without reaching
  // the handler, a chunked one fails its Body reads past it. 0: no limit.
  uint64_t max_body_bytes = 0;
  int io_threads = 2;
  int workers = 64;
  // Where the server reports handler failures and accept errors; none when
  // empty.
  std::function<void(std::string_view)> error_log;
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
  // port 0 picks a free one) and starts serving in the background.
  Error Listen(std::string_view addr);
  // The bound port and address ("127.0.0.1:41234"); valid after Listen.
  int Port() const;
  std::string Addr() const;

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
