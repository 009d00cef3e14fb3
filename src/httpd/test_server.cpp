#include "httpd/test_server.h"

#include <cstdio>
#include <cstdlib>

namespace vekplane::httpd {

TestServer::TestServer(Handler handler, ServerOptions options)
    : server_(std::make_unique<Server>(std::move(options), std::move(handler))) {
  if (Error err = server_->Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "httpd::TestServer: %s\n", err.Message().c_str());
    std::abort();
  }
  url_ = "http://127.0.0.1:" + std::to_string(server_->Port());
}

// A test's server that does not stop in time leaves nothing for a destructor
// to do about it.
TestServer::~TestServer() { (void)server_->Shutdown(std::chrono::seconds(1)); }

}  // namespace vekplane::httpd
