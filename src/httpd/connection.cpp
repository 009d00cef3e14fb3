/*
 * Drives one server connection on its loop. It runs an optional TLS handshake, then reads and
 * parses each request head and reads the body into memory or a spool file. After dispatching the
 * request and writing the answer, it either waits for the next request or closes with a linger.
 * Each asynchronous step captures shared_from_this, so the connection lives until its last
 * callback runs. Reads are tried at once on the non-blocking socket and wait for readiness only
 * when no bytes are there. phase_ and deadline_ record the current stage and when it must end.
 */
#include "httpd/connection.h"

#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <utility>

#include "httpd/framing.h"

namespace vekplane::httpd::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

namespace {

// Bytes read from the socket at once.
constexpr size_t kReadSize = 64 << 10;
// Bytes of a request body read from the socket at once.
constexpr size_t kBodyChunk = 64 << 10;
// Longest chunk-size line (extensions included) of a chunked body.
constexpr size_t kMaxChunkLine = 4 << 10;
// How long a closing connection keeps reading (and dropping) what the
// client still sends, so that the kernel does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Past this many dropped bytes while lingering, the connection is closed outright.
constexpr size_t kMaxLingerBytes = 1 << 20;

// 0 means no limit.
steady::time_point After(std::chrono::milliseconds limit) {
  // Only a positive count sets a time, so negative limits also mean none; 5000 ms gives now + 5 s.
  return limit.count() > 0 ? steady::now() + limit : steady::time_point::max();
}

}  // namespace

Connection::Connection(Server::Impl* srv, Loop* loop, tcp::socket socket)
    : srv_(srv), loop_(loop), socket_(std::move(socket)) {
  // fetch_add returns the previous count, hence the + 1. The connection counts as open from here
  // until ConnectionGone runs in the destructor.
  int now_open = srv_->open.fetch_add(1) + 1;
  if (now_open > srv_->peak_open.load(std::memory_order_relaxed)) {
    srv_->peak_open.store(now_open, std::memory_order_relaxed);
  }
  // Pushes this connection onto the front of the loop's doubly linked list; the destructor unlinks
  // it and moves head on when it was first.
  next_ = loop_->head;
  if (next_ != nullptr) next_->prev_ = this;
  loop_->head = this;
  error_code ec;
  // Non-blocking, so ReadSome and the TLS calls report would_block or WANT_READ instead of
  // stalling the loop; errors from these setup calls are ignored.
  socket_.non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  remote_ = FormatEndpoint(socket_.remote_endpoint(ec));
  local_ = FormatEndpoint(socket_.local_endpoint(ec));
  if (srv_->options.tls) {
    // A failed SSL_new leaves ssl_ null, and Start then closes the connection.
    ssl_ = SSL_new(srv_->options.tls->ctx);
    if (ssl_ != nullptr) {
      SSL_set_fd(ssl_, socket_.native_handle());
      SSL_set_accept_state(ssl_);
    }
  }
}

Connection::~Connection() {
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    loop_->head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  if (ssl_ != nullptr) SSL_free(ssl_);
  error_code ec;
  socket_.close(ec);
  // A descriptor came free: an accept waiting for one need not wait.
  if (loop_->backoff.count() > 0) loop_->accept_retry.cancel();
  srv_->ConnectionGone();
}

void Connection::Start() {
  // The header deadline starts at accept, so the TLS handshake and the first request's head share
  // one read_header_timeout.
  header_deadline_ = After(srv_->options.read_header_timeout);
  if (srv_->options.tls) {
    if (ssl_ == nullptr) return Close();
    deadline_ = header_deadline_;
    // cert_wait bounds how long the handshake may keep waiting on a certificate lookup
    // (SSL_ERROR_WANT_X509_LOOKUP).
    cert_wait_until_ = steady::now() + srv_->options.tls->options.cert_wait;
    return Handshake();
  }
  WaitForRequest();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  deadline_ = steady::time_point::max();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

error_code Connection::WriteRaw(std::string_view data) {
  // Used from a worker thread: the write runs on the connection's loop, and the caller waits for
  // its result, so `data` stays valid throughout.
  return RunOnLoop([&](auto cb) {
    WriteBytes(data.data(), data.size(), [cb](error_code ec) { cb(ec); });
  });
}

// The I/O deadline is never later than the body's overall deadline: with io_timeout at 10 s and 3
// s of body time left, it is 3 s away.
void Connection::SetIODeadline() { deadline_ = std::min(After(srv_->options.io_timeout), body_deadline_); }

template <class Again, class Fail>
bool Connection::ReadSome(size_t max, Again again, Fail fail) {
  error_code ec;
  // The read size is min(max, max(4096, free capacity)): with max 64 KiB and 1 KiB free it is
  // 4096, and prepare grows the buffer to fit.
  size_t room = std::max<size_t>(4096, std::min(max, buffer_.capacity() - buffer_.size()));
  size_t n = 0;
  if (ssl_ != nullptr) {
    auto want = TlsRead(buffer_.prepare(std::min(room, max)), &n, &ec);
    // TLS may ask to wait for writability even while reading, so the wait type comes from the
    // library.
    if (want) {
      socket_.async_wait(*want, [self = shared_from_this(), again, fail](error_code wec) mutable {
        if (wec || self->closed_) return fail(wec ? wec : asio::error::operation_aborted);
        again();
      });
      // false means nothing was committed yet: the caller returns, and again() resumes it later,
      // or fail() runs on an error or a close. true means n bytes are in buffer_.
      return false;
    }
  } else {
    n = socket_.read_some(buffer_.prepare(std::min(room, max)), ec);
  }
  if (!ec && n > 0) {
    buffer_.commit(n);
    return true;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), again, fail](error_code wec) mutable {
      if (wec || self->closed_) return fail(wec ? wec : asio::error::operation_aborted);
      again();
    });
    return false;
  }
  // A zero-byte read without an error is the end of the stream and is reported as eof.
  fail(ec ? ec : asio::error::eof);
  return false;
}

std::optional<tcp::socket::wait_type> Connection::TlsWant(int ret, error_code* ec) {
  int e = SSL_get_error(ssl_, ret);
  // Clears OpenSSL's error queue for this thread, so a stale entry cannot change the result of a
  // later SSL_get_error.
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return tcp::socket::wait_read;
  if (e == SSL_ERROR_WANT_WRITE) return tcp::socket::wait_write;
  *ec = e == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof) : error_code(asio::error::connection_reset);
  return std::nullopt;
}

std::optional<tcp::socket::wait_type> Connection::TlsRead(asio::mutable_buffer b, size_t* n, error_code* ec) {
  int ret = SSL_read_ex(ssl_, b.data(), b.size(), n);
  if (ret == 1) return std::nullopt;
  *n = 0;
  return TlsWant(ret, ec);
}

std::optional<tcp::socket::wait_type> Connection::TlsWrite(const char* p, size_t len, size_t* n, error_code* ec) {
  int ret = SSL_write_ex(ssl_, p, len, n);
  if (ret == 1) return std::nullopt;
  *n = 0;
  return TlsWant(ret, ec);
}

void Connection::Handshake() {
  if (closed_) return;
  if (srv_->shutting_down.load()) return Close();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return WaitForRequest();
  int e = SSL_get_error(ssl_, ret);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_X509_LOOKUP) {
    // Past cert_wait the connection closes. Until then the handshake is retried every 100 ms, and
    // the timer lives in its own callback's capture until it fires.
    if (steady::now() >= cert_wait_until_) return Close();
    auto timer = std::make_shared<asio::steady_timer>(loop_->ioc, std::chrono::milliseconds(100));
    timer->async_wait([self = shared_from_this(), timer](error_code) { self->Handshake(); });
    return;
  }
  // Any other handshake failure closes the connection without an answer.
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Close();
  socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                     [self = shared_from_this()](error_code ec) {
                       if (ec || self->closed_) return self->Close();
                       self->Handshake();
                     });
}

void Connection::WaitForRequest() {
  if (srv_->shutting_down.load() || closed_) return Close();
  // Bytes left over from a pipelined request go straight to parsing under the header timeout
  // instead of the idle timeout.
  if (buffer_.size() > 0) {
    phase_ = Phase::kHeader;
    // The first request keeps the deadline set at accept; each later one gets a fresh
    // read_header_timeout.
    deadline_ = first_ ? header_deadline_ : After(srv_->options.read_header_timeout);
    return BeginHeader();
  }
  phase_ = Phase::kIdle;
  // An idle connection holds no buffer; the next request gets a fresh one.
  buffer_ = beast::flat_buffer();
  deadline_ = first_ ? header_deadline_ : After(srv_->options.idle_timeout);
  // Bytes already decrypted never make the socket readable again.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return OnReadable();
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return self->Close();
    self->OnReadable();
  });
}

void Connection::OnReadable() {
  auto again = [self = shared_from_this()] { self->OnReadable(); };
  auto fail = [self = shared_from_this()](error_code) { self->Close(); };
  // The first read takes at most 4096 bytes, whatever has arrived, and then switches to header
  // parsing.
  if (!ReadSome(4096, again, fail)) return;
  phase_ = Phase::kHeader;
  deadline_ = first_ ? header_deadline_ : After(srv_->options.read_header_timeout);
  BeginHeader();
}

void Connection::BeginHeader() {
  parser_.emplace();
  line_checked_ = false;
  // The parser's limit is 32-bit, so a larger max_header_bytes is clamped to UINT32_MAX.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->options.max_header_bytes, UINT32_MAX)));
  // The request's own limit is set once its header section is known.
  parser_->body_limit(boost::none);
  ParseHeader();
}

void Connection::ParseHeader() {
  while (true) {
    error_code ec;
    bool parse = buffer_.size() > 0;
    if (parse && !line_checked_) {
      // Checked before the parser sees it: the parser would take a line
      // up to the whole header limit.
      std::optional<bool> fits =
          RequestLineFits(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
      // RequestLineFits answers no answer yet while the line is still incomplete; parsing then
      // waits for more bytes. A definite no gets a 414.
      if (fits && !*fits) return Reject(414, "");
      // Once the line is known to fit, the check is not repeated for this request.
      line_checked_ = fits.has_value();
      parse = line_checked_;
    }
    if (parse) {
      size_t used = parser_->put(buffer_.data(), ec);
      // The parser may take only part of the buffer; the rest stays for the next put or the next
      // request.
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) return OnHeader();
      if (ec && ec != http::error::need_more) return OnHeaderError(ec);
    }
    auto again = [self = shared_from_this()] { self->ParseHeader(); };
    auto fail = [self = shared_from_this()](error_code) { self->Close(); };
    if (!ReadSome(kReadSize, again, fail)) return;
  }
}

void Connection::OnHeaderError(error_code ec) {
  // HeadErrorStatus gives 0 for errors that get no answer, and those only close.
  if (int status = HeadErrorStatus(ec)) return Reject(status, "");
  Close();
}

void Connection::OnHeader() {
  expect_continue_ = false;
  close_after_ = false;
  Request req;
  req.RemoteAddr = remote_;
  req.LocalAddr = local_;
  req.TLS = ssl_ != nullptr;
  // ReadRequestHead fills req from the parsed head and decides whether to reject it, close after
  // it, or send 100 Continue.
  RequestHead head = ReadRequestHead(*parser_, req);
  if (head.reject != 0) return Reject(head.reject, head.reject_detail);
  close_after_ = head.close_after;
  expect_continue_ = head.expect_continue;
  phase_ = Phase::kActive;
  // No deadline applies while the handler runs; body reading sets its own.
  deadline_ = steady::time_point::max();
  auto r = std::make_unique<Request>(std::move(req));
  // A request with no body, or one already complete, is dispatched at once.
  if (!parser_->is_done()) return StartBody(std::move(r));
  Dispatch(std::move(r));
}

template <class Done>
void Connection::BodyRead(char* out, size_t n, Done done) {
  // The parser writes decoded body bytes to `out` and lowers body.size by each byte it stores, so
  // n - size is the count read: n = 65536 and a size of 65000 after put give 536.
  auto& body = parser_->get().body();
  body.data = out;
  body.size = n;
  body.more = true;
  BodyStep(n, std::move(done));
}

template <class Done>
void Connection::BodyStep(size_t n, Done done) {
  while (true) {
    if (closed_) return done(asio::error::operation_aborted, 0);
    if (parser_->is_done()) {
      deadline_ = steady::time_point::max();
      return done(error_code(), n - parser_->get().body().size);
    }
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      size_t got = n - parser_->get().body().size;
      // need_buffer means the space at `out` is full, which counts as success here.
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        deadline_ = steady::time_point::max();
        return done(ec, 0);
      }
      // Returns as soon as any body bytes arrived rather than waiting to fill `out`, so each chunk
      // moves on promptly.
      if (got > 0 || parser_->is_done()) {
        deadline_ = steady::time_point::max();
        return done(error_code(), got);
      }
      // The parser took framing bytes, such as a chunk-size line, without yielding body bytes, so
      // it is given the rest before the socket is read again.
      if (!ec && used > 0) continue;
    }
    // When the parser takes nothing and the buffer keeps growing, the bytes are an unfinished
    // chunk line or trailer. The body fails past kMaxChunkLine without a line end, or past
    // max_header_bytes with one.
    if (buffer_.size() > StuckLimit()) {
      deadline_ = steady::time_point::max();
      return done(StuckError(), 0);
    }
    SetIODeadline();
    auto again = [self = shared_from_this(), n, done]() mutable { self->BodyStep(n, std::move(done)); };
    auto fail = [self = shared_from_this(), done](error_code ec) mutable {
      self->Close();
      done(ec, 0);
    };
    if (!ReadSome(kReadSize, again, fail)) return;
  }
}

size_t Connection::StuckLimit() const {
  std::string_view b(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  // A leading CRLF, the end of the previous chunk's data, is skipped before looking for the line
  // end.
  if (b.substr(0, 2) == "\r\n") b.remove_prefix(2);
  size_t eol = b.find("\r\n");
  if (eol == std::string_view::npos) return kMaxChunkLine;
  return srv_->options.max_header_bytes;
}

error_code Connection::StuckError() const {
  std::string_view b(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (b.substr(0, 2) == "\r\n") b.remove_prefix(2);
  // OnBodyError turns message_size into a 400 and header_limit into a 431.
  return b.find("\r\n") == std::string_view::npos ? error_code(asio::error::message_size)
                                                  : error_code(http::error::header_limit);
}

// The body is read here, on the loop, before a worker is taken: a client
// that sends it slowly, or never, holds a connection and nothing more.
void Connection::StartBody(std::unique_ptr<Request> req) {
  BodyLimits limits{srv_->options.max_body_bytes, true};
  // body_limits lets the server choose the limits for each request from its head.
  if (srv_->options.body_limits) limits = srv_->options.body_limits(*req);
  // Refused before a byte of the body is read (and before "100 Continue",
  // so a client that waits for it never sends the body).
  if (!limits.files && IsMultipartForm(req->Header.Get("Content-Type"))) return Reject(413, "");
  auto len = parser_->content_length();
  // A declared length over the limit is refused without reading: a 1 MiB limit and a
  // Content-Length of 2 MiB give 413. A chunked body is stopped by the parser's body_limit
  // instead.
  if (limits.max_bytes > 0 && len && *len > limits.max_bytes) return Reject(413, "");
  if (limits.max_bytes > 0) parser_->body_limit(limits.max_bytes);
  body_.clear();
  // Memory is reserved only when the declared length fits under body_memory_bytes; larger bodies
  // go to the spool.
  if (len && *len <= srv_->options.body_memory_bytes) body_.reserve(static_cast<size_t>(*len));
  body_deadline_ = After(srv_->options.read_body_timeout);
  phase_ = Phase::kBody;
  // Shared so that the request survives the asynchronous callbacks that pass it along.
  auto held = std::make_shared<std::unique_ptr<Request>>(std::move(req));
  if (!expect_continue_) return ReadRequestBody(std::move(held));
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // Sent only after the checks above; if the write fails, the body is never read.
  WriteBytes(kContinue.data(), kContinue.size(), [self = shared_from_this(), held](error_code ec) mutable {
    if (ec) return;
    self->ReadRequestBody(std::move(held));
  });
}

void Connection::ReadRequestBody(std::shared_ptr<std::unique_ptr<Request>> req) {
  // A loop rather than a call per chunk: reads that complete at once (the
  // bytes were there) would otherwise nest one call deeper each.
  while (true) {
    // Into the memory buffer, up to the threshold; past it the buffer
    // stages each chunk on its way to the spool.
    size_t have = body_.size();
    size_t room = kBodyChunk;
    if (auto len = parser_->content_length(); len && !spool_.open()) {
      // With a known length and no spool yet, only the bytes still expected are read, at most
      // kBodyChunk: a length of 100000 with 65536 held gives 34464. The minimum of 1 always leaves
      // BodyRead some space.
      room = static_cast<size_t>(std::min<uint64_t>(*len - std::min<uint64_t>(*len, have), kBodyChunk));
      room = std::max<size_t>(room, 1);
    }
    // Grown for the read; the callback shrinks it back to have + n.
    body_.resize(have + room);
    // 0 while BodyRead runs here; 1 when it completed here wanting more;
    // 2 once this call has returned and the completion comes later.
    auto state = std::make_shared<int>(0);
    BodyRead(body_.data() + have, room, [self = shared_from_this(), req, have, state](error_code ec, size_t n) {
      Connection* c = self.get();
      c->body_.resize(have + n);
      if (ec) return c->OnBodyError(ec);
      // Once the in-memory body passes body_memory_bytes, everything collected so far moves to a
      // spool file. From then on each chunk is appended to the file and the buffer is cleared.
      if (c->spool_.open() || c->body_.size() > c->srv_->options.body_memory_bytes) {
        if (!c->spool_.open()) {
          if (Error err = c->spool_.Create(c->srv_->options.temp_dir)) {
            c->srv_->Log(err.Message());
            return c->Reject(500, "");
          }
        }
        if (Error err = c->spool_.Write(c->body_)) {
          c->srv_->Log(err.Message());
          c->spool_.Discard();
          return c->Reject(500, "");
        }
        c->body_.clear();
      }
      if (!c->parser_->is_done()) {
        // A completion that ran inside BodyRead only marks state 1, and the while loop below reads
        // on without nesting deeper. A later completion starts a new ReadRequestBody itself.
        if (*state == 0) {
          *state = 1;
          return;
        }
        return c->ReadRequestBody(req);
      }
      c->Dispatch(std::move(*req));
    });
    // Any other value means the read is still pending or has already finished in the callback, so
    // this call ends here.
    if (*state != 1) {
      *state = 2;
      return;
    }
  }
}

void Connection::OnBodyError(const error_code& ec) {
  spool_.Discard();
  body_ = std::string();
  body_deadline_ = steady::time_point::max();
  if (closed_) return;
  // Body errors map to answers: over the body limit gives 413, an oversized trailer gives 431, and
  // a malformed chunk or an endless chunk line gives 400; anything else closes.
  if (ec == http::error::body_limit) return Reject(413, "");
  if (ec == http::error::header_limit) return Reject(431, "");  // the trailer section
  if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
      ec == asio::error::message_size) {
    return Reject(400, "");  // a malformed chunk, or an endless chunk line
  }
  Close();
}

void Connection::Reject(int status, std::string_view detail) {
  phase_ = Phase::kActive;
  // Kept in out_ because WriteBytes completes later and the bytes must outlive this call.
  out_ = ErrorAnswer(status, detail);
  WriteBytes(out_.data(), out_.size(), [self = shared_from_this()](error_code ec) {
    if (ec) return;
    // After an error answer the connection always closes, lingering even when no request bytes are
    // buffered.
    self->LingeringClose(false);
  });
}

void Connection::Respond(bool keep_alive) {
  WriteBytes(out_.data(), out_.size(), [self = shared_from_this(), keep_alive](error_code ec) {
    if (ec) return;
    self->out_.clear();
    self->AfterResponse(keep_alive);
  });
}

void Connection::AfterResponse(bool keep_alive) {
  // Whether the whole request was read decides whether LingeringClose may skip its linger.
  bool whole = parser_ && parser_->is_done();
  parser_.reset();
  if (!keep_alive) return LingeringClose(whole);
  first_ = false;
  WaitForRequest();
}

void Connection::LingeringClose(bool request_read) {
  phase_ = Phase::kActive;
  if (closed_) return;
  // When the whole request was read and nothing is buffered, a one-byte peek decides: with no
  // pending data (would_block) or eof the client has nothing more to send, so the connection
  // closes at once.
  if (request_read && buffer_.size() == 0) {
    char c;
    error_code ec;
    socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::eof) return Close();
  }
  error_code ec;
  // Best effort: a full socket drops the close_notify, the FIN still goes.
  if (ssl_ != nullptr) (void)SSL_shutdown(ssl_);
  ERR_clear_error();
  // A half-close: the answer and the FIN go out while reading continues, so that unread client
  // data does not reset the connection before the answer is read.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  // The linger lasts kLingerTime, 1 s, after which the deadline ends it.
  deadline_ = steady::now() + kLingerTime;
  buffer_.clear();
  Discard();
}

void Connection::Discard() {
  while (true) {
    // Not for ever: a client that keeps sending gets a reset.
    lingered_ += buffer_.size();
    // Once more than 1 MiB has been dropped, the connection closes at once.
    if (lingered_ > kMaxLingerBytes) return Close();
    buffer_.clear();
    auto again = [self = shared_from_this()] { self->Discard(); };
    auto fail = [self = shared_from_this()](error_code) { self->Close(); };
    // Reads up to 16 KiB at a time and drops the bytes, until eof or an error closes the
    // connection through fail, or the deadline passes.
    if (!ReadSome(16 << 10, again, fail)) return;
  }
}

}  // namespace vekplane::httpd::internal
