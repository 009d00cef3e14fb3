#include "httpd/server.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpd/status.h"

namespace vekplane::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Bytes of an unread request body the server reads and drops to keep the
// connection for the next request; with more left it closes instead.
constexpr size_t kMaxDrainBytes = 256 << 10;
// Answers are buffered up to this size so that they go out with a
// Content-Length; past it they are streamed.
constexpr size_t kResponseBuffer = 64 << 10;
// Bytes read from the socket at once while a handler reads a large body.
constexpr size_t kBodyReadSize = 64 << 10;
// How long a closing connection keeps reading (and dropping) what the
// client still sends, so that the kernel does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Stack of each worker thread, fixed rather than inherited from the process
// limits: handlers walk request values recursively (JSON bodies may nest
// 10,000 levels deep).
constexpr size_t kWorkerStack = 8 << 20;

// A fixed pool of threads running submitted jobs in order of submission.
class WorkerPool {
 public:
  void Start(int n) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    for (int i = 0; i < n; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &WorkerPool::Main, this) == 0) threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    if (threads_.empty()) std::abort();  // no thread could be made: nothing would ever be served
  }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Runs the jobs already queued, then joins the threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

 private:
  static void* Main(void* self) {
    static_cast<WorkerPool*>(self)->Run();
    return nullptr;
  }
  void Run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::vector<pthread_t> threads_;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// The canned answer to a request that never reaches a handler.
std::string ErrorAnswer(int status, std::string_view detail) {
  std::string line = std::to_string(status) + " " + std::string(StatusText(status));
  std::string body = line;
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return !port->empty();
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void Log(std::string_view msg) {
    if (options.error_log) options.error_log(msg);
  }
  void Accept();
  // Runs `fn` on every open connection's strand.
  void ForEachConnection(const std::function<void(Connection&)>& fn);
  // Waits until no connection is open or `until` passes; true when none is.
  bool WaitConnections(std::optional<std::chrono::steady_clock::time_point> until);
  void CloseAcceptor();
  void StopThreads();

  const ServerOptions options;
  const Handler handler;
  // Declared before the io_context so they outlive every connection, which
  // deregisters here when it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // guarded by mu
  bool listening = false;                                            // guarded by mu
  bool stopped = false;                                              // guarded by mu
  bool threads_stopped = false;                                      // guarded by mu
  std::string addr;                                                  // set by Listen
  int port = 0;                                                      // set by Listen
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};  // used on accept_strand only
  asio::steady_timer accept_retry{accept_strand};
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  std::atomic<bool> shutting_down{false};

};

// One accepted connection. Socket work runs on the connection's strand; the
// request's handler runs on a worker and reaches the socket only by posting
// an operation to the strand and waiting for its completion, so at most one
// operation is in flight and the parser and buffer are never touched by two
// threads at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, tcp::socket socket)
      : registration_(srv, this), srv_(srv), stream_(std::move(socket)) {
    error_code ec;
    remote_ = FormatEndpoint(stream_.socket().remote_endpoint(ec));
    local_ = FormatEndpoint(stream_.socket().local_endpoint(ec));
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // On the strand.
  void Start() {
    header_deadline_ = std::chrono::steady_clock::now() + srv_->options.read_header_timeout;
    WaitForRequest(header_deadline_);
  }
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle) Close();
  }
  void Close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // ---- called on the worker thread serving the current request ----

  // Runs `op` (given a completion callback) on the strand and waits for it.
  template <class Op>
  error_code RunOnStrand(Op op) {
    std::promise<error_code> done;
    std::future<error_code> result = done.get_future();
    asio::post(stream_.get_executor(), [&] { op([&](error_code ec) { done.set_value(ec); }); });
    return result.get();
  }

  error_code WriteRaw(std::string_view data) {
    return RunOnStrand([&](auto cb) {
      SetIOTimeout();
      asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                        [cb](error_code ec, size_t) { cb(ec); });
    });
  }

  Result<size_t> ReadBody(char* buf, size_t n) {
    if (body_error_) return body_error_;
    if (n == 0) return size_t{0};
    // The client waits for this before it sends the body; once the answer
    // has begun it is too late to send it.
    if (expect_continue_ && !continue_sent_ && !response_started_) {
      continue_sent_ = true;
      if (error_code ec = WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
        return FailBody(Error("http: writing 100 Continue: " + ec.message()));
      }
    }
    while (!parser_->is_done()) {
      size_t got = 0;
      // Room for large reads: the buffer holds only a header's worth so far.
      if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
      error_code ec = RunOnStrand([&](auto cb) {
        auto& body = parser_->get().body();
        body.data = buf;
        body.size = n;
        SetIOTimeout();
        http::async_read_some(stream_, buffer_, *parser_, [this, cb, n, &got](error_code ec, size_t) {
          got = n - parser_->get().body().size;
          cb(ec);
        });
      });
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) return FailBody(Error("http: request body too large"));
      if (ec) return FailBody(Error("http: reading body: " + ec.message()));
      if (got > 0) return got;
    }
    return size_t{0};
  }

  // The worker's whole work for one request.
  void Serve(std::unique_ptr<Request> req);

 private:
  friend class ConnWriter;
  enum class Phase { kIdle, kHeader, kActive };

  // Keeps the server's count of open connections; the first member, so it is
  // destroyed last, after the socket has left the io_context.
  struct Registration {
    Registration(Server::Impl* s, Connection* c) : srv(s), conn(c) {}
    ~Registration() {
      std::lock_guard<std::mutex> lock(srv->mu);
      srv->conns.erase(conn);
      srv->cv.notify_all();
    }
    Server::Impl* srv;
    Connection* conn;
  };

  Error FailBody(Error err) {
    body_error_ = err;
    close_after_ = true;
    return err;
  }

  void SetIOTimeout() {
    if (srv_->options.io_timeout.count() > 0) {
      stream_.expires_after(srv_->options.io_timeout);
    } else {
      stream_.expires_never();
    }
  }

  // Waits for the first byte of the next request (closing the connection
  // when the server shuts down meanwhile), then reads its header by
  // `deadline`.
  void WaitForRequest(std::chrono::steady_clock::time_point deadline) {
    if (srv_->shutting_down.load()) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {
      ReadHeader(deadline);
      return;
    }
    phase_ = Phase::kIdle;
    stream_.expires_at(deadline);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) {
        self->Close();
        return;
      }
      self->ReadHeader(self->header_deadline_ > std::chrono::steady_clock::now()
                           ? self->header_deadline_
                           : std::chrono::steady_clock::now() + self->srv_->options.read_header_timeout);
    });
  }

  void ReadHeader(std::chrono::steady_clock::time_point deadline) {
    phase_ = Phase::kHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->options.max_header_bytes, UINT32_MAX)));
    if (srv_->options.max_body_bytes > 0) {
      parser_->body_limit(srv_->options.max_body_bytes);
    } else {
      parser_->body_limit(boost::none);
    }
    stream_.expires_at(deadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) return Reject(431, "");
      if (ec == http::error::body_limit) return Reject(413, "");
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return Reject(400, "");
      }
      Close();  // the peer left, or the header did not arrive in time
      return;
    }
    auto& msg = parser_->get();
    Request req;
    unsigned version = msg.version();
    if (version != 10 && version != 11) return Reject(505, "");
    req.ProtoMajor = 1;
    req.ProtoMinor = static_cast<int>(version % 10);
    req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.Method = std::string(msg.method_string());
    req.RequestURI = std::string(msg.target());
    req.RemoteAddr = remote_;
    req.LocalAddr = local_;

    int hosts = 0;
    for (const auto& field : msg) {
      std::string_view name(field.name_string().data(), field.name_string().size());
      std::string_view value(field.value().data(), field.value().size());
      if (text::EqualFoldASCII(name, "Host")) {
        ++hosts;
        req.Host = std::string(value);
        continue;
      }
      req.Header.Add(name, value);
    }
    if (hosts > 1) return Reject(400, "too many Host headers");
    if (hosts == 0 && version == 11) return Reject(400, "missing required Host header");

    // The request target: origin form, absolute form, or "*" for OPTIONS.
    std::string_view target = req.RequestURI;
    if (target == "*" && req.Method == "OPTIONS") {
      req.Path = req.RawPath = "*";
    } else {
      bool absolute = false;
      for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && text::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
          target.remove_prefix(scheme.size());
          size_t end = std::min(target.find('/'), target.find('?'));
          req.Host = std::string(target.substr(0, end));
          target = end == std::string_view::npos ? std::string_view() : target.substr(end);
          absolute = true;
          break;
        }
      }
      if (!absolute && (target.empty() || target[0] != '/')) return Reject(400, "invalid request target");
      size_t q = target.find('?');
      req.RawPath = std::string(target.substr(0, q));
      if (req.RawPath.empty()) req.RawPath = "/";  // "http://host" and "http://host?q"
      if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
      Result<std::string> path = text::Unescape(req.RawPath, false);
      if (!path.ok()) return Reject(400, "invalid request target");
      req.Path = std::move(*path);
    }
    if ((hosts > 0 || !req.Host.empty()) && !ValidHostHeader(req.Host)) {
      return Reject(400, "malformed Host header");
    }

    // A coding other than a final "chunked" leaves the body's length unknown;
    // guessing it would let a request hide another one inside its body.
    if (msg.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return Reject(400, "unsupported transfer encoding");
    }
    if (parser_->chunked()) {
      req.ContentLength = -1;
    } else if (auto len = parser_->content_length()) {
      req.ContentLength = static_cast<int64_t>(*len);
    }
    expect_continue_ = text::EqualFoldASCII(text::TrimSpace(req.Header.Get("Expect")), "100-continue") &&
                       version == 11 && !parser_->is_done();
    continue_sent_ = false;
    response_started_ = false;
    body_error_ = Error();
    close_after_ = false;

    phase_ = Phase::kActive;
    stream_.expires_never();
    srv_->pool.Submit([self = shared_from_this(), r = std::make_shared<Request>(std::move(req))]() mutable {
      self->Serve(std::make_unique<Request>(std::move(*r)));
    });
  }

  // Answers a request that did not get to a handler, then closes.
  void Reject(int status, std::string_view detail) {
    phase_ = Phase::kActive;
    auto answer = std::make_shared<std::string>(ErrorAnswer(status, detail));
    SetIOTimeout();
    asio::async_write(stream_, asio::buffer(*answer), [self = shared_from_this(), answer](error_code, size_t) {
      self->LingeringClose();
    });
  }

 public:
  // Sends FIN, then drops what the client still sends for a moment, so that
  // it reads our answer instead of a reset.
  void LingeringClose() {
    phase_ = Phase::kActive;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    stream_.expires_after(kLingerTime);
    Discard();
  }

 private:
  void Discard() {
    linger_buf_.resize(4096);
    stream_.async_read_some(asio::buffer(linger_buf_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->Discard();
    });
  }

  void AfterResponse(bool keep_alive) {
    if (!keep_alive) {
      LingeringClose();
      return;
    }
    header_deadline_ = std::chrono::steady_clock::time_point::min();
    WaitForRequest(std::chrono::steady_clock::now() + srv_->options.idle_timeout);
  }

  Registration registration_;
  Server::Impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string linger_buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string remote_, local_;
  Phase phase_ = Phase::kHeader;  // on the strand
  std::chrono::steady_clock::time_point header_deadline_;

  // Per request; touched by the worker while the request is served and by
  // the strand before and after, never at the same time.
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  bool close_after_ = false;
  Error body_error_;
};

namespace {

// The request's body as the handler reads it.
class ConnBody : public Body {
 public:
  explicit ConnBody(Connection* c) : conn_(c) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_->ReadBody(buf, n); }

 private:
  Connection* conn_;
};

}  // namespace

// The ResponseWriter of one request on a connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection* c, const Request& r, bool keep_alive_wanted)
      : conn_(c), head_(r.Method == "HEAD"), http10_(r.ProtoMinor == 0), keep_alive_(keep_alive_wanted) {}

  httpd::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status < 200 || status > 999 ? 500 : status;
    body_allowed_ = status_ != 204 && status_ != 304;
    std::string cl(text::TrimSpace(header_.Get("Content-Length")));
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
    if (body_allowed_ && !cl.empty()) {
      Result<int64_t> n = text::ParseInt(cl);
      if (n.ok() && *n >= 0 && cl[0] != '+' && cl[0] != '-') declared_ = *n;
    }
    if (text::EqualFoldASCII(text::TrimSpace(header_.Get("Connection")), "close")) keep_alive_ = false;
    header_.Del("Connection");
    // The header is fixed from here on, as the writer's contract says.
    sent_header_ = header_;
  }

  Error Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (!body_allowed_) return Error("http: request method or response status code does not allow body");
    if (failed_) return failed_;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return Error("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return Error();
    buf_.append(data);
    if (buf_.size() >= kResponseBuffer) return Send(false);
    return Error();
  }

  Error Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return failed_;
    return Send(false);
  }

  // Completes the answer after the handler has returned: the bytes still to
  // send, which the caller writes.
  std::string Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return std::string();
    if (!headers_sent_ && declared_ < 0 && body_allowed_ && (!head_ || written_ > 0)) declared_ = written_;
    std::string out = Frame(true);
    if (declared_ >= 0 && written_ < declared_ && !head_) keep_alive_ = false;  // the client waits for more
    return out;
  }
  void WriteRest(std::string_view out) {
    if (out.empty() || failed_) return;
    if (error_code ec = conn_->WriteRaw(out)) failed_ = Error("http: writing answer: " + ec.message());
  }

  bool headers_sent() const { return headers_sent_; }
  bool failed() const { return static_cast<bool>(failed_); }
  bool keep_alive() const { return keep_alive_ && !failed_; }

 private:
  std::string Head() {
    if (conn_->srv_->shutting_down.load() || conn_->close_after_) keep_alive_ = false;
    if (declared_ < 0 && body_allowed_ && !head_) {
      if (http10_) {
        keep_alive_ = false;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
    bool has_date = false;
    for (const auto& f : sent_header_) {
      if (!ValidFieldName(f.name)) continue;
      if (text::EqualFoldASCII(f.name, "Date")) has_date = true;
      out += f.name;
      out += ": ";
      for (char c : f.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      out += "\r\n";
    }
    if (!has_date) out += "Date: " + FormatHTTPDate(clock::Now()) + "\r\n";
    if (declared_ >= 0) out += "Content-Length: " + std::to_string(declared_) + "\r\n";
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  // The bytes that send what is buffered, the header first when it has not
  // gone yet.
  std::string Frame(bool last) {
    std::string out;
    if (!headers_sent_) {
      out = Head();
      headers_sent_ = true;
      conn_->response_started_ = true;
    }
    if (chunked_) {
      if (!buf_.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
        out += size;
        out += buf_;
        out += "\r\n";
      }
      if (last) out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
    return out;
  }

  Error Send(bool last) {
    WriteRest(Frame(last));
    return failed_;
  }

  Connection* conn_;
  httpd::Header header_;
  httpd::Header sent_header_;
  const bool head_;
  const bool http10_;
  bool keep_alive_;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  Error failed_;
};

void Connection::Serve(std::unique_ptr<Request> req) {
  req->Body = std::make_unique<ConnBody>(this);
  std::optional<ConnWriter> w;
  w.emplace(this, *req, parser_->keep_alive());
  std::string failure;
  try {
    srv_->handler(*w, *req);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    srv_->Log("http: handler failed serving " + remote_ + ": " + failure);
    if (w->headers_sent()) {
      close_after_ = true;  // the answer is cut short; the client must see that
    } else {
      w.emplace(this, *req, false);
      w->WriteHeader(500);
    }
  }
  // The request ends with its handler: its end callbacks (removing uploaded
  // files, say) run before the client sees the end of the answer.
  req.reset();
  std::string rest = w->Finish();
  if (parser_->is_done() || body_error_) {
    // The usual case: nothing left to read, so the worker need not wait for
    // the last write; the strand sends it and goes on to the next request.
    bool keep_alive = w->keep_alive() && !close_after_;
    auto out = std::make_shared<std::string>(std::move(rest));
    asio::post(stream_.get_executor(), [self = shared_from_this(), out, keep_alive] {
      if (out->empty()) return self->AfterResponse(keep_alive);
      self->SetIOTimeout();
      asio::async_write(self->stream_, asio::buffer(*out), [self, out, keep_alive](error_code ec, size_t) {
        if (ec) return self->Close();
        self->AfterResponse(keep_alive);
      });
    });
    return;
  }
  w->WriteRest(rest);
  bool keep_alive = w->keep_alive() && !close_after_;
  // Drop what is left of the body so the next request can be read; a client
  // that never got "100 Continue" may never send it, so its connection closes.
  if (keep_alive) {
    if (expect_continue_ && !continue_sent_) {
      keep_alive = false;
    } else {
      char scratch[16384];
      size_t total = 0;
      while (true) {
        Result<size_t> n = ReadBody(scratch, sizeof scratch);
        if (!n.ok() || *n == 0) break;
        total += *n;
        if (total > kMaxDrainBytes) break;
      }
      if (!parser_->is_done() || body_error_) keep_alive = false;
    }
  }
  asio::post(stream_.get_executor(), [self = shared_from_this(), keep_alive] { self->AfterResponse(keep_alive); });
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Typically out of file descriptors: wait for some to be released.
      Log("http: accept error: " + ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](error_code wec) {
        if (!wec) Accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(this, std::move(socket));
    {
      std::lock_guard<std::mutex> lock(mu);
      conns.emplace(conn.get(), conn);
    }
    asio::post(conn->executor(), [conn] { conn->Start(); });
    Accept();
  });
}


void Server::Impl::ForEachConnection(const std::function<void(Connection&)>& fn) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [raw, weak] : conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) asio::post(c->executor(), [c, fn] { fn(*c); });
}

bool Server::Impl::WaitConnections(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock<std::mutex> lock(mu);
  if (!until) {
    cv.wait(lock, [this] { return conns.empty(); });
    return true;
  }
  return cv.wait_until(lock, *until, [this] { return conns.empty(); });
}

void Server::Impl::CloseAcceptor() {
  std::promise<void> done;
  asio::post(accept_strand, [&] {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

void Server::Impl::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (threads_stopped) return;
    threads_stopped = true;
  }
  work.reset();
  ioc.stop();
  for (std::thread& t : io_threads) t.join();
  io_threads.clear();
  pool.Stop();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    started = impl_->listening;
  }
  if (!started) return;
  impl_->shutting_down = true;
  impl_->CloseAcceptor();
  impl_->ForEachConnection([](Connection& c) { c.Close(); });
  // Handlers still running keep their connection open until they return.
  impl_->WaitConnections(std::nullopt);
  impl_->StopThreads();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
}

Error Server::Listen(std::string_view addr) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->listening) return Error("http: server already listening");
  }
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return Error("listen tcp " + std::string(addr) + ": missing port in address");
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error("listen tcp " + std::string(addr) + ": " + (ec ? ec.message() : "no address"));
    ep = results.begin()->endpoint();
  }
  Result<int64_t> p = text::ParseInt(port);
  if (!p.ok() || *p < 0 || *p > 65535) return Error("listen tcp " + std::string(addr) + ": invalid port");
  ep.port(static_cast<unsigned short>(*p));

  tcp::acceptor& a = impl_->acceptor;
  auto fail = [&](std::string_view what) {
    error_code ignored;
    a.close(ignored);
    return Error("listen tcp " + std::string(addr) + ": " + std::string(what) + ": " + ec.message());
  };
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), ep.port());
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail("open");
  if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return fail("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  tcp::endpoint bound = a.local_endpoint(ec);
  impl_->port = bound.port();
  impl_->addr = FormatEndpoint(bound);

  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->listening = true;
  }
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->pool.Start(std::max(1, impl_->options.workers));
  for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i) {
    impl_->io_threads.emplace_back([this] { impl_->ioc.run(); });
  }
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->Accept(); });
  return Error();
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }

void Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
}

Error Server::ListenAndServe(std::string_view addr) {
  VEK_RETURN_IF_ERROR(Listen(addr));
  Wait();
  return Error();
}

Error Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->listening) return Error();
  }
  impl_->shutting_down = true;
  impl_->CloseAcceptor();
  impl_->ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
  Error result;
  if (!impl_->WaitConnections(until)) {
    size_t left;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      left = impl_->conns.size();
    }
    result = Error("http: shutdown deadline exceeded with " + std::to_string(left) + " connections open");
    impl_->ForEachConnection([](Connection& c) { c.Close(); });
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  return result;
}

}  // namespace vekplane::httpd
