/*
 * Implements the detached answer on the connection's loop. WriteHead frames the status and header
 * into pending_, WriteBody sends pending_ and then the body through Connection::WriteBytes, and
 * End adds the closing framing and hands the bytes to Connection::Respond, which goes on to the
 * next request. Watch keeps a read wait on the socket so that a client who closes is noticed
 * between writes. Gone then closes the connection and runs the OnGone callback.
 */
#include "httpd/detached_answer.h"

#include <algorithm>
#include <utility>

#include "httpd/connection.h"

namespace vekplane::httpd::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

asio::io_context& DetachedConnAnswer::Context() { return conn_->loop_->ioc; }

void DetachedConnAnswer::Watch() {
  if (ended_) return;
  if (conn_->closed_) return Gone();
  // On readiness it peeks one byte without consuming it, so a pipelined request stays for the
  // parser. would_block re-arms the watch, and an error or zero bytes means the client is gone.
  conn_->socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->ended_) return;
    if (ec || self->conn_->closed_) return self->Gone();
    char c;
    error_code pec;
    size_t n = self->conn_->socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
    if (pec == asio::error::would_block || pec == asio::error::try_again) return self->Watch();
    if (pec || n == 0) return self->Gone();
    // The client sent its next request already: it is still there, and
    // its bytes wait for the parser.
  });
}

void DetachedConnAnswer::WriteHead(int status, const base::Header& header) {
  if (head_written_) return;
  head_written_ = true;
  frame_.SetStatus(status, header);
  // The connection closes after this answer when the server is shutting down or the request asked
  // for close.
  frame_.AppendHead(header, conn_->srv_->shutting_down.load() || conn_->close_after_, pending_);
}

void DetachedConnAnswer::WriteBody(std::string_view data, std::function<void(bool)> done) {
  if (!head_written_) WriteHead(200, Header());
  if (ended_ || conn_->closed_) return done(false);
  bool send_body = frame_.body_allowed() && !frame_.head_request();
  int64_t declared = frame_.declared();
  if (send_body && declared >= 0) {
    // Never more than declared: the client would read it as the next answer.
    uint64_t room = static_cast<uint64_t>(declared - std::min<int64_t>(declared, written_));
    if (data.size() > room) data = data.substr(0, room);
  }
  if (send_body) written_ += static_cast<int64_t>(data.size());
  const char* p = data.data();
  size_t n = send_body ? data.size() : 0;
  if (frame_.chunked() && n > 0) {
    frame_.AppendBody(std::string_view(p, n), pending_);
    n = 0;
  } else if (!pending_.empty() && n > 0 && n <= kResponseBuffer) {
    pending_.append(p, n);  // one write for the header and a small body
    n = 0;
  }
  auto body = [self = shared_from_this(), p, n, done = std::move(done)](error_code ec) mutable {
    if (ec) return done(false);
    if (n == 0) return done(true);
    self->conn_->WriteBytes(p, n, [self, done = std::move(done)](error_code ec2) { done(!ec2); });
  };
  if (pending_.empty()) return body(error_code());
  // sending_ keeps the bytes alive while WriteBytes waits on a full socket.
  sending_ = std::move(pending_);
  pending_.clear();
  conn_->WriteBytes(sending_.data(), sending_.size(), std::move(body));
}

void DetachedConnAnswer::End() {
  if (ended_) return;
  if (!head_written_) WriteHead(200, Header());
  ended_ = true;
  error_code ec;
  // Its handler sees ended_ and returns.
  conn_->socket_.cancel(ec);  // the watch
  if (conn_->closed_) return;
  std::string out = std::move(pending_);
  frame_.AppendEnd(out);
  frame_.Ended(written_);
  bool keep = frame_.keep_alive() && !conn_->close_after_;
  conn_->out_ = std::move(out);
  conn_->Respond(keep);
}

void DetachedConnAnswer::Abort() {
  if (ended_) return;
  ended_ = true;
  conn_->Close();
}

void DetachedConnAnswer::OnGone(std::function<void()> fn) {
  if (gone_) {
    fn();
    return;
  }
  on_gone_ = std::move(fn);
}

void DetachedConnAnswer::Gone() {
  if (gone_ || ended_) return;
  gone_ = true;
  conn_->Close();
  // exchange empties on_gone_ before the call, so fn runs once.
  if (on_gone_) std::exchange(on_gone_, nullptr)();
}

}  // namespace vekplane::httpd::internal
