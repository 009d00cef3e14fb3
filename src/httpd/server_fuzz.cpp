// Fuzzes the server's reading of requests: each input is everything one
// client sends on a connection (any number of pipelined requests, bodies,
// trailers), sent over loopback to one server that lives for the whole run.
// Whatever arrives, the server answers or closes; a crash, an exception out
// of an I/O thread or a hang shows up as a fuzzer failure. The handlers read
// the body, so the body and trailer paths are reached too, on the fast path
// and on the worker pool; "/small" takes a small body and no uploads, and a
// body past a few KiB is spooled to a file, so the per-request limits and
// the spool are reached as well.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "httpd/raw_conn.h"
#include "httpd/server.h"

using namespace vekplane;
using namespace std::chrono_literals;

namespace {

httpd::Server& TheServer() {
  static httpd::Server* srv = [] {
    httpd::ServerOptions o;
    o.io_threads = 2;
    o.workers = 4;
    o.max_header_bytes = 64 << 10;
    o.max_body_bytes = 1 << 20;
    o.read_header_timeout = 500ms;
    o.idle_timeout = 500ms;
    o.io_timeout = 500ms;
    o.read_body_timeout = 1s;
    o.body_memory_bytes = 4 << 10;
    o.body_limits = [](const httpd::Request& r) {
      if (r.Path == "/small") return httpd::BodyLimits{1000, false};
      return httpd::BodyLimits{1 << 20, true};
    };
    o.inline_handler = [](httpd::ResponseWriter& w, httpd::Request& r) {
      if (r.Path != "/inline") return false;
      (void)w.Write(httpd::ReadAll(*r.Body, 1 << 16).value_or("error"));
      return true;
    };
    auto* s = new httpd::Server(o, [](httpd::ResponseWriter& w, httpd::Request& r) {
      Result<std::string> body = httpd::ReadAll(*r.Body, 1 << 16);
      w.Header().Set("X-Path", r.Path);
      if (r.Path == "/stream") {
        (void)w.Write("a");
        (void)w.Flush();
      }
      (void)w.Write(body.ok() ? *body : body.error().Message());
    });
    if (Error err = s->Listen("127.0.0.1:0")) std::abort();
    return s;
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httpd::Server& srv = TheServer();
  // Thousands of connections a second use up the loopback's ports while
  // closed ones wait out TIME_WAIT; a failed dial waits for one to free.
  auto c = httpd::RawConn::Dial(srv.Port(), 5s);
  for (int i = 0; i < 200 && !c.ok(); ++i) {
    std::this_thread::sleep_for(50ms);
    c = httpd::RawConn::Dial(srv.Port(), 5s);
  }
  if (!c.ok()) return 0;
  (void)c->Send(std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(c->fd(), SHUT_WR);
  // The server ends every connection by itself once the input has ended.
  if (!c->WaitClosed()) std::abort();
  return 0;
}
