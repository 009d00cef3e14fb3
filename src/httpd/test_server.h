#ifndef VEKPLANE_HTTPD_TEST_SERVER_H_
#define VEKPLANE_HTTPD_TEST_SERVER_H_

// TestServer runs a Server on 127.0.0.1 with a free port for the life of the
// object, for tests and the platform stand-ins built on it (Go's
// httptest.Server). The handler runs on the server's worker threads.

#include <memory>
#include <string>

#include "httpd/server.h"

namespace vekplane::httpd {

class TestServer {
 public:
  // Aborts the test program when it cannot listen on loopback.
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();  // shuts down within one second, then closes what is left

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string URL() const { return url_; }
  int Port() const { return server_->Port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::string url_;
};

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_TEST_SERVER_H_
