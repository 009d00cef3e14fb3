#ifndef VEKPLANE_HTTPD_DETACHED_ANSWER_H_
#define VEKPLANE_HTTPD_DETACHED_ANSWER_H_

// DetachedConnAnswer is the server's DetachedAnswer (httpd/detached.h): the
// answer of a request whose handler detached it, written by asynchronous
// code on the connection's loop, which it never leaves. It frames its answer
// as the handler's writer does (framing.h), watches for the client going
// away while nothing is written, and hands the connection back for its next
// request at End. Internal to httpd. Used on the connection's loop only; not
// thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/detached.h"
#include "httpd/framing.h"

namespace vekplane::httpd::internal {

class Connection;

class DetachedConnAnswer : public DetachedAnswer, public std::enable_shared_from_this<DetachedConnAnswer> {
 public:
  DetachedConnAnswer(std::shared_ptr<Connection> c, bool head, bool http10, bool keep_alive)
      : conn_(std::move(c)), frame_(head, http10, keep_alive) {}

  boost::asio::io_context& Context() override;
  bool HeadRequest() const override { return frame_.head_request(); }
  void WriteHead(int status, const base::Header& header) override;
  void WriteBody(std::string_view data, std::function<void(bool)> done) override;
  void End() override;
  void Abort() override;
  void OnGone(std::function<void()> fn) override;

  // Watches the client's side of the connection while the answer is out of
  // the server's hands: a client that closes is noticed even while nothing
  // is being written to it.
  void Watch();

 private:
  void Gone();

  std::shared_ptr<Connection> conn_;
  ResponseFrame frame_;
  bool head_written_ = false;
  bool ended_ = false;
  bool gone_ = false;
  int64_t written_ = 0;
  std::string pending_;  // bytes not yet handed to the socket
  std::string sending_;  // the bytes of the write in progress
  std::function<void()> on_gone_;
};

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_DETACHED_ANSWER_H_
