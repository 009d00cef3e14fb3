// From a whole request to its handler and back: the one path by which both
// the fast path (on the loop) and the Handler (on a worker) are served, their
// failures answered, their answers detached, declined or sent.

#include <exception>
#include <optional>
#include <utility>

#include "httpd/conn_writer.h"
#include "httpd/connection.h"
#include "httpd/detached_answer.h"

namespace vekplane::httpd::internal {

namespace asio = boost::asio;

void Connection::Dispatch(std::unique_ptr<Request> req) {
  phase_ = Phase::kActive;
  deadline_ = steady::time_point::max();
  body_deadline_ = steady::time_point::max();
  // The body is whole (or there is none). One in memory may go through the
  // InlineHandler; one in a file is the workers', whose reads may block.
  if (spool_.open()) {
    req->Body = spool_.Take();
    body_ = std::string();  // the staging buffer: an idle connection holds none
  } else {
    req->Body = std::make_unique<StringBody>(std::exchange(body_, std::string()));
    if (srv_->options.inline_handler) return Serve(shared_from_this(), std::move(req), true);
  }
  Submit(std::move(req));
}

void Connection::Submit(std::unique_ptr<Request> req) {
  inline_ = false;
  srv_->pool.Submit([self = shared_from_this(), r = std::shared_ptr<Request>(std::move(req))]() mutable {
    Connection* c = self.get();
    c->Serve(std::move(self), std::make_unique<Request>(std::move(*r)), false);
  });
}

void Connection::Serve(std::shared_ptr<Connection> self, std::unique_ptr<Request> req, bool on_loop) {
  inline_ = on_loop;
  if (on_loop) out_.clear();
  std::optional<ConnWriter> w;
  w.emplace(this, *req, parser_->keep_alive());
  bool answered = true;  // the Handler always answers; the fast path may decline
  std::string failure;
  try {
    if (on_loop) {
      answered = srv_->options.inline_handler(*w, *req) || w->wrote_header();
    } else {
      srv_->handler(*w, *req);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  bool cut_short = false;
  if (!failure.empty()) {
    srv_->Log("http: handler failed serving " + remote_ + ": " + failure);
    if (w->headers_sent() && !on_loop) {
      cut_short = true;  // the answer is cut short; the client must see that
    } else {
      // Nothing has gone out yet (the fast path's bytes wait in out_): the
      // whole answer can still be replaced.
      if (on_loop) out_.clear();
      w.emplace(this, *req, false);
      w->WriteHeader(500);
    }
  }
  if (failure.empty() && w->detached()) {
    inline_ = false;
    if (on_loop) out_.clear();
    auto start = w->TakeDetached();
    bool head = w->head(), http10 = w->http10(), keep = w->keep_alive_wanted();
    w.reset();
    req.reset();
    asio::post(loop_->ioc, [self = std::move(self), start = std::move(start), head, http10, keep]() mutable {
      if (self->closed_) return;
      self->StartDetached(std::move(start), head, http10, keep);
    });
    return;
  }
  if (!answered) {
    // Declined: the worker serves it, with what the fast path set on it.
    out_.clear();
    w.reset();
    return Submit(std::move(req));
  }
  // The request ends with its handler: its end callbacks (removing uploaded
  // files, say) run before the client sees the end of the answer.
  req.reset();
  if (cut_short) {
    // No final chunk: closing without it tells the client the answer is
    // incomplete.
    asio::post(loop_->ioc, [self = std::move(self)] { self->Close(); });
    return;
  }
  std::string rest = w->Finish();
  bool keep_alive = w->keep_alive() && !close_after_;
  w.reset();
  if (on_loop) {
    inline_ = false;
    out_.append(rest);
    return Respond(keep_alive);
  }
  // The loop sends the rest, and drains what is left of the body; the worker
  // is free from here.
  asio::post(loop_->ioc, [self = std::move(self), rest = std::move(rest), keep_alive]() mutable {
    if (self->closed_) return;
    self->out_ = std::move(rest);
    self->Respond(keep_alive);
  });
}

void Connection::StartDetached(DetachStart start, bool head, bool http10, bool keep_alive) {
  auto answer = std::make_shared<DetachedConnAnswer>(shared_from_this(), head, http10, keep_alive);
  answer->Watch();
  start(answer);
}

}  // namespace vekplane::httpd::internal
