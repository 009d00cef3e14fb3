#include "httpd/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpd/detached.h"
#include "httpd/status.h"
#include "httpd/tls_internal.h"

namespace vekplane::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

namespace {

// Answers are buffered up to this size so that they go out with a
// Content-Length; past it they are streamed.
constexpr size_t kResponseBuffer = 64 << 10;
// Bytes read from the socket at once.
constexpr size_t kReadSize = 64 << 10;
// Bytes of a request body read from the socket at once.
constexpr size_t kBodyChunk = 64 << 10;
// Longest chunk-size line (extensions included) of a chunked body.
constexpr size_t kMaxChunkLine = 4 << 10;
// Once this many connections fewer are open than at the peak (and at most
// half as many), freed memory is handed back to the system: the allocator
// keeps it otherwise, behind what is still allocated.
constexpr int kTrimAfterDrop = 512;
// How long a closing connection keeps reading (and dropping) what the
// client still sends, so that the kernel does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kMaxLingerBytes = 1 << 20;
// How often each event loop looks for connections past their time limit.
constexpr auto kSweepPeriod = std::chrono::milliseconds(50);
// Waits before accepting again when out of file descriptors.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(100);
// Beast keeps a field's name and value lengths in 16 bits and throws past
// them; longer fields are refused before they reach it.
constexpr size_t kMaxFieldBytes = 65535 - 2;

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
  int size() const { return static_cast<int>(threads_.size()); }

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

int CpuCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The Date field of the thread's answers, formatted once a second.
const std::string& DateField() {
  thread_local int64_t second = INT64_MIN;
  thread_local std::string field;
  Time now = clock::Now();
  if (now.Unix() != second) {
    second = now.Unix();
    field = "Date: " + base::FormatHTTPDate(now) + "\r\n";
  }
  return field;
}

// 0 means no limit.
steady::time_point After(std::chrono::milliseconds limit) {
  return limit.count() > 0 ? steady::now() + limit : steady::time_point::max();
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// The request parser, with Beast's throwing field store guarded: a field
// too long for it fails the parse instead (header_limit: 431).
class RequestParser : public http::request_parser<http::buffer_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Whether a Content-Type names a multipart form (an upload).
bool IsMultipartForm(std::string_view content_type) {
  std::string_view t = base::TrimSpace(content_type);
  constexpr std::string_view kType = "multipart/form-data";
  if (t.size() < kType.size() || !base::EqualFoldASCII(t.substr(0, kType.size()), kType)) return false;
  std::string_view rest = t.substr(kType.size());
  return rest.empty() || rest[0] == ';' || rest[0] == ' ' || rest[0] == '\t';
}

// A request body kept in a temporary file, which it removes when it goes.
class FileBody : public Body {
 public:
  FileBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileBody() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return Error("http: reading spooled body: " + std::string(std::strerror(errno)));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Where a request body past the memory threshold goes while it is read.
class BodySpool {
 public:
  BodySpool() = default;
  ~BodySpool() { Discard(); }
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  bool open() const { return fd_ >= 0; }
  // A new empty file (0600) in `dir` (empty: the system's temporary folder).
  Error Create(const std::string& dir) {
    std::filesystem::path d = dir;
    if (d.empty()) {
      std::error_code ec;
      d = std::filesystem::temp_directory_path(ec);
      if (ec) d = "/tmp";
    }
    std::string tmpl = (d / "vek-body-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Error("http: spooling body: " + std::string(std::strerror(errno)));
    fd_ = fd;
    path_ = std::move(tmpl);
    return Error();
  }
  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t k = ::write(fd_, data.data(), data.size());
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return Error("http: spooling body: " + std::string(std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(k));
    }
    return Error();
  }
  // The written bytes as a body, read from the start; the spool is empty
  // afterwards.
  std::unique_ptr<Body> Take() {
    ::lseek(fd_, 0, SEEK_SET);
    auto body = std::make_unique<FileBody>(std::exchange(fd_, -1), std::exchange(path_, std::string()));
    return body;
  }
  void Discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

class Connection;

// One event loop: a thread, its io_context, its listening socket and the
// connections it accepted, which live and die on this thread only.
struct Loop {
  explicit Loop(Server::Impl* s) : srv(s) {}
  // Connections destroyed with the io_context must not touch the timers,
  // which are gone by then.
  ~Loop() { backoff = std::chrono::milliseconds(0); }
  void Accept();
  void OnAcceptError(const error_code& ec);
  void Sweep();
  void Run();

  Server::Impl* srv;
  // The loop's connections, an intrusive list touched on the loop's thread
  // only; declared before the io_context, whose destruction may destroy
  // connections still held by queued handlers.
  Connection* head = nullptr;
  std::chrono::milliseconds backoff{0};
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::steady_timer sweep{ioc};
  std::thread thread;
};

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void Log(std::string_view msg) {
    if (options.error_log) options.error_log(msg);
  }
  // Logs an accept failure unless one was logged less than a second ago.
  void LogAcceptError(std::string_view msg) {
    if (!options.error_log) return;
    int64_t now = steady::now().time_since_epoch().count();
    int64_t last = last_accept_log.load(std::memory_order_relaxed);
    int64_t second = std::chrono::duration_cast<steady::duration>(std::chrono::seconds(1)).count();
    if (last != 0 && now - last < second) return;
    if (!last_accept_log.compare_exchange_strong(last, now)) return;
    options.error_log(msg);
  }
  // Runs `fn` on every open connection, on the connection's loop.
  void ForEachConnection(const std::function<void(Connection&)>& fn);
  // Runs `fn` on every loop's thread and waits for it.
  void OnEveryLoop(const std::function<void(Loop&)>& fn);
  // Waits until no connection is open or `until` passes; true when none is.
  bool WaitConnections(std::optional<steady::time_point> until);
  void CloseAcceptors();
  void StopThreads();
  void ConnectionGone() {
    if (open.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
  }

  ServerOptions options;  // resolved by Listen, then fixed
  const Handler handler;
  // Declared before the loops so they outlive every connection, which
  // deregisters here when it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> open{0};
  std::atomic<int> peak_open{0};  // since memory was last trimmed
  bool listening = false;        // guarded by mu
  bool stopped = false;          // guarded by mu
  bool threads_stopped = false;  // guarded by mu
  std::string addr;              // set by Listen
  int port = 0;                  // set by Listen
  std::atomic<int64_t> last_accept_log{0};
  std::atomic<bool> shutting_down{false};
  WorkerPool pool;
  std::vector<std::unique_ptr<Loop>> loops;
};

// One accepted connection. Everything touching the socket, the parser and
// the read buffer runs on the connection's loop. A request served by a
// worker reaches the socket only by posting an operation to the loop and
// waiting for its completion, and the loop leaves the connection alone while
// the worker has it, so the two never touch it at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, Loop* loop, tcp::socket socket)
      : srv_(srv), loop_(loop), socket_(std::move(socket)) {
    int now_open = srv_->open.fetch_add(1) + 1;
    if (now_open > srv_->peak_open.load(std::memory_order_relaxed)) {
      srv_->peak_open.store(now_open, std::memory_order_relaxed);
    }
    next_ = loop_->head;
    if (next_ != nullptr) next_->prev_ = this;
    loop_->head = this;
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    remote_ = FormatEndpoint(socket_.remote_endpoint(ec));
    local_ = FormatEndpoint(socket_.local_endpoint(ec));
    if (srv_->options.tls) {
      ssl_ = SSL_new(srv_->options.tls->ctx);
      if (ssl_ != nullptr) {
        SSL_set_fd(ssl_, socket_.native_handle());
        SSL_set_accept_state(ssl_);
      }
    }
  }
  ~Connection() {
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

  Connection* next() const { return next_; }

  // ---- on the loop ----

  void Start() {
    header_deadline_ = After(srv_->options.read_header_timeout);
    if (srv_->options.tls) {
      if (ssl_ == nullptr) return Close();
      deadline_ = header_deadline_;
      cert_wait_until_ = steady::now() + srv_->options.tls->options.cert_wait;
      return Handshake();
    }
    WaitForRequest();
  }
  // Idle, or still reading a request body: no handler has the connection.
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kBody) Close();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_ = steady::time_point::max();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  void CheckDeadline(steady::time_point now) {
    if (now >= deadline_) Close();
  }

  // ---- called on the worker thread serving the current request ----

  // Runs `op` (given a completion callback) on the loop and waits for it.
  template <class Op>
  error_code RunOnLoop(Op op) {
    std::promise<error_code> done;
    std::future<error_code> result = done.get_future();
    asio::post(loop_->ioc, [&] { op([&](error_code ec) { done.set_value(ec); }); });
    return result.get();
  }

  error_code WriteRaw(std::string_view data) {
    return RunOnLoop([&](auto cb) {
      WriteBytes(data.data(), data.size(), [cb](error_code ec) { cb(ec); });
    });
  }

  // The worker's whole work for one request; `self` is this connection,
  // handed back to the loop when done so that the connection is destroyed
  // there.
  void Serve(std::shared_ptr<Connection> self, std::unique_ptr<Request> req);

 private:
  friend class ConnWriter;
  friend class DetachedConnAnswer;
  enum class Phase { kIdle, kHeader, kBody, kActive };

  // While a request body is read, its whole-body limit applies as well.
  void SetIODeadline() { deadline_ = std::min(After(srv_->options.io_timeout), body_deadline_); }

  // Reads what the socket has into the buffer, at most `max` bytes; when it
  // has nothing, waits for it (by `deadline_`) and calls `again`. Returns
  // whether bytes were read; on the end of the connection or an error the
  // connection is closed and `fail` gets the error.
  template <class Again, class Fail>
  bool ReadSome(size_t max, Again again, Fail fail) {
    error_code ec;
    size_t room = std::max<size_t>(4096, std::min(max, buffer_.capacity() - buffer_.size()));
    size_t n = 0;
    if (ssl_ != nullptr) {
      auto want = TlsRead(buffer_.prepare(std::min(room, max)), &n, &ec);
      if (want) {
        socket_.async_wait(*want, [self = shared_from_this(), again, fail](error_code wec) mutable {
          if (wec || self->closed_) return fail(wec ? wec : asio::error::operation_aborted);
          again();
        });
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
      socket_.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this(), again, fail](error_code wec) mutable {
                           if (wec || self->closed_) return fail(wec ? wec : asio::error::operation_aborted);
                           again();
                         });
      return false;
    }
    fail(ec ? ec : asio::error::eof);
    return false;
  }

  // TLS reads and writes on the non-blocking socket: the wait the socket
  // needs before trying again, or none with `*n` and `*ec` set (eof when the
  // peer closed).
  std::optional<tcp::socket::wait_type> TlsWant(int ret, error_code* ec) {
    int e = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return tcp::socket::wait_read;
    if (e == SSL_ERROR_WANT_WRITE) return tcp::socket::wait_write;
    *ec = e == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof) : error_code(asio::error::connection_reset);
    return std::nullopt;
  }
  std::optional<tcp::socket::wait_type> TlsRead(asio::mutable_buffer b, size_t* n, error_code* ec) {
    int ret = SSL_read_ex(ssl_, b.data(), b.size(), n);
    if (ret == 1) return std::nullopt;
    *n = 0;
    return TlsWant(ret, ec);
  }
  std::optional<tcp::socket::wait_type> TlsWrite(const char* p, size_t len, size_t* n, error_code* ec) {
    int ret = SSL_write_ex(ssl_, p, len, n);
    if (ret == 1) return std::nullopt;
    *n = 0;
    return TlsWant(ret, ec);
  }

  // The handshake, under the header time limit; a certificate that is not
  // there yet is asked for again every little while, up to the TLS options'
  // wait, without holding the loop.
  void Handshake() {
    if (closed_) return;
    if (srv_->shutting_down.load()) return Close();
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) return WaitForRequest();
    int e = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_X509_LOOKUP) {
      if (steady::now() >= cert_wait_until_) return Close();
      auto timer = std::make_shared<asio::steady_timer>(loop_->ioc, std::chrono::milliseconds(100));
      timer->async_wait([self = shared_from_this(), timer](error_code) { self->Handshake(); });
      return;
    }
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Close();
    socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [self = shared_from_this()](error_code ec) {
                         if (ec || self->closed_) return self->Close();
                         self->Handshake();
                       });
  }

  // Writes [p, p+n), waiting (by the I/O time limit) while the socket is
  // full, then calls done.
  template <class Done>
  void WriteBytes(const char* p, size_t n, Done done) {
    while (n > 0) {
      error_code ec;
      size_t k = 0;
      auto wait = tcp::socket::wait_write;
      if (closed_) {
        ec = asio::error::operation_aborted;
      } else if (ssl_ != nullptr) {
        if (auto want = TlsWrite(p, n, &k, &ec)) {
          wait = *want;
          ec = asio::error::would_block;
        }
      } else {
        k = socket_.write_some(asio::buffer(p, n), ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        SetIODeadline();
        socket_.async_wait(wait, [self = shared_from_this(), p, n, done](error_code wec) mutable {
          if (wec || self->closed_) {
            self->Close();
            return done(wec ? wec : asio::error::operation_aborted);
          }
          self->WriteBytes(p, n, std::move(done));
        });
        return;
      }
      if (ec) {
        Close();
        return done(ec);
      }
      p += k;
      n -= k;
    }
    deadline_ = steady::time_point::max();
    done(error_code());
  }

  // Waits for the next request: the rest of a pipelined one, or its first
  // byte (closing the connection when the server shuts down meanwhile).
  void WaitForRequest() {
    if (srv_->shutting_down.load() || closed_) return Close();
    if (buffer_.size() > 0) {
      phase_ = Phase::kHeader;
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

  void OnReadable() {
    auto again = [self = shared_from_this()] { self->OnReadable(); };
    auto fail = [self = shared_from_this()](error_code) { self->Close(); };
    if (!ReadSome(4096, again, fail)) return;
    phase_ = Phase::kHeader;
    deadline_ = first_ ? header_deadline_ : After(srv_->options.read_header_timeout);
    BeginHeader();
  }

  void BeginHeader() {
    parser_.emplace();
    line_checked_ = false;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->options.max_header_bytes, UINT32_MAX)));
    // The request's own limit is set once its header section is known.
    parser_->body_limit(boost::none);
    ParseHeader();
  }

  // Whether the buffer (where the parser has taken nothing yet) starts with
  // a request line within kMaxRequestLine; none while it may still be.
  std::optional<bool> RequestLineFits() const {
    std::string_view b(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t eol = b.substr(0, kMaxRequestLine + 2).find('\n');
    if (eol == std::string_view::npos) {
      if (b.size() > kMaxRequestLine + 1) return false;
      return std::nullopt;
    }
    size_t len = eol > 0 && b[eol - 1] == '\r' ? eol - 1 : eol;
    return len <= kMaxRequestLine;
  }

  void ParseHeader() {
    while (true) {
      error_code ec;
      bool parse = buffer_.size() > 0;
      if (parse && !line_checked_) {
        // Checked before the parser sees it: the parser would take a line
        // up to the whole header limit.
        std::optional<bool> fits = RequestLineFits();
        if (fits && !*fits) return Reject(414, "");
        line_checked_ = fits.has_value();
        parse = line_checked_;
      }
      if (parse) {
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && parser_->is_header_done()) return OnHeader();
        if (ec && ec != http::error::need_more) return OnHeaderError(ec);
      }
      auto again = [self = shared_from_this()] { self->ParseHeader(); };
      auto fail = [self = shared_from_this()](error_code) { self->Close(); };
      if (!ReadSome(kReadSize, again, fail)) return;
    }
  }

  void OnHeaderError(error_code ec) {
    if (ec == http::error::header_limit) return Reject(431, "");
    if (ec == http::error::body_limit) return Reject(413, "");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(400, "");
    }
    Close();
  }

  // Feeds the buffered bytes to the parser, reading more as needed, until
  // body bytes land in [out, out+n), the body ends or an error; then calls
  // done(error, bytes). On the loop.
  template <class Done>
  void BodyRead(char* out, size_t n, Done done) {
    auto& body = parser_->get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    BodyStep(n, std::move(done));
  }

  template <class Done>
  void BodyStep(size_t n, Done done) {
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
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) {
          deadline_ = steady::time_point::max();
          return done(ec, 0);
        }
        if (got > 0 || parser_->is_done()) {
          deadline_ = steady::time_point::max();
          return done(error_code(), got);
        }
        if (!ec && used > 0) continue;
      }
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

  // How many bytes may wait in the buffer for the parser to take them in the
  // body: in a chunked body, a chunk-size line (one short line) or the
  // trailer section (as large as a header). Beast keeps either until it ends.
  size_t StuckLimit() const {
    std::string_view b(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (b.substr(0, 2) == "\r\n") b.remove_prefix(2);
    size_t eol = b.find("\r\n");
    if (eol == std::string_view::npos) return kMaxChunkLine;
    return srv_->options.max_header_bytes;
  }
  error_code StuckError() const {
    std::string_view b(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (b.substr(0, 2) == "\r\n") b.remove_prefix(2);
    return b.find("\r\n") == std::string_view::npos ? error_code(asio::error::message_size)
                                                    : error_code(http::error::header_limit);
  }

  void OnHeader();
  void StartBody(std::unique_ptr<Request> req);
  void ReadRequestBody(std::shared_ptr<std::unique_ptr<Request>> req);
  void OnBodyError(const error_code& ec);
  void Dispatch(std::unique_ptr<Request> req);
  void ServeInline(std::unique_ptr<Request> req);
  void StartDetached(std::function<void(std::shared_ptr<DetachedAnswer>)> start, bool head, bool http10,
                     bool keep_alive);

  // Answers a request that did not get to a handler, then closes.
  void Reject(int status, std::string_view detail) {
    phase_ = Phase::kActive;
    out_ = ErrorAnswer(status, detail);
    WriteBytes(out_.data(), out_.size(), [self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->LingeringClose(false);
    });
  }

  // Sends `out_`, then goes on to the next request or closes. The request
  // was read whole before it was served.
  void Respond(bool keep_alive) {
    WriteBytes(out_.data(), out_.size(), [self = shared_from_this(), keep_alive](error_code ec) {
      if (ec) return;
      self->out_.clear();
      self->AfterResponse(keep_alive);
    });
  }

  void AfterResponse(bool keep_alive) {
    bool whole = parser_ && parser_->is_done();
    parser_.reset();
    if (!keep_alive) return LingeringClose(whole);
    first_ = false;
    WaitForRequest();
  }

 public:
  // Sends FIN, then drops what the client still sends for a moment, so that
  // it reads our answer instead of a reset. When the request was read whole
  // and nothing more has come, the connection closes at once.
  void LingeringClose(bool request_read) {
    phase_ = Phase::kActive;
    if (closed_) return;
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
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    deadline_ = steady::now() + kLingerTime;
    buffer_.clear();
    Discard();
  }

 private:
  void Discard() {
    while (true) {
      // Not for ever: a client that keeps sending gets a reset.
      lingered_ += buffer_.size();
      if (lingered_ > kMaxLingerBytes) return Close();
      buffer_.clear();
      auto again = [self = shared_from_this()] { self->Discard(); };
      auto fail = [self = shared_from_this()](error_code) { self->Close(); };
      if (!ReadSome(16 << 10, again, fail)) return;
    }
  }

  Server::Impl* srv_;
  Loop* loop_;
  Connection* prev_ = nullptr;  // in loop_'s list
  Connection* next_ = nullptr;
  tcp::socket socket_;
  SSL* ssl_ = nullptr;  // TLS connections only
  steady::time_point cert_wait_until_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;  // the answer being written by the loop
  std::string remote_, local_;
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  bool first_ = true;  // serving the connection's first request
  size_t lingered_ = 0;  // bytes dropped while closing
  steady::time_point header_deadline_;
  // When the loop closes the connection; max when no limit runs.
  steady::time_point deadline_ = steady::time_point::max();

  bool line_checked_ = false;  // the request line is known to fit

  // Per request; touched by the worker while the request is served and by
  // the loop before and after, never at the same time.
  bool expect_continue_ = false;
  bool close_after_ = false;
  bool inline_ = false;  // served on the loop by the InlineHandler
  // The body being read before the request is served: in memory, and past
  // body_memory_bytes in the spool, with body_ as the staging buffer.
  std::string body_;
  BodySpool spool_;
  steady::time_point body_deadline_ = steady::time_point::max();
};

// The ResponseWriter of one request on a connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection* c, const Request& r, bool keep_alive_wanted)
      : conn_(c), head_(r.Method == "HEAD"), http10_(r.ProtoMinor == 0), keep_alive_(keep_alive_wanted) {}

  base::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status < 200 || status > 999 ? 500 : status;
    body_allowed_ = status_ != 204 && status_ != 304;
    std::string cl(base::TrimSpace(header_.Get("Content-Length")));
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
    if (body_allowed_ && !cl.empty()) {
      Result<int64_t> n = base::ParseInt(cl);
      if (n.ok() && *n >= 0 && cl[0] != '+' && cl[0] != '-') declared_ = *n;
    }
    if (base::EqualFoldASCII(base::TrimSpace(header_.Get("Connection")), "close")) keep_alive_ = false;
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
    if (conn_->inline_) {  // the loop sends it all once the handler returns
      conn_->out_.append(out);
      return;
    }
    if (error_code ec = conn_->WriteRaw(out)) failed_ = Error("http: writing answer: " + ec.message());
  }

  bool wrote_header() const { return wrote_header_; }

  // Hands the answer over to `start` (see detached.h).
  bool DetachTo(std::function<void(std::shared_ptr<DetachedAnswer>)> start) {
    if (wrote_header_ || detach_start_) return false;
    detach_start_ = std::move(start);
    return true;
  }
  bool detached() const { return static_cast<bool>(detach_start_); }
  std::function<void(std::shared_ptr<DetachedAnswer>)> TakeDetached() { return std::move(detach_start_); }
  bool head() const { return head_; }
  bool http10() const { return http10_; }
  bool keep_alive_wanted() const { return keep_alive_; }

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
      if (base::EqualFoldASCII(f.name, "Date")) has_date = true;
      out += f.name;
      out += ": ";
      for (char c : f.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      out += "\r\n";
    }
    if (!has_date) out += DateField();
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
  base::Header header_;
  base::Header sent_header_;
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
  std::function<void(std::shared_ptr<DetachedAnswer>)> detach_start_;
};

// The answer of a request whose handler detached it: written by code on the
// connection's loop, which it never leaves.
class DetachedConnAnswer : public DetachedAnswer, public std::enable_shared_from_this<DetachedConnAnswer> {
 public:
  DetachedConnAnswer(std::shared_ptr<Connection> c, bool head, bool http10, bool keep_alive)
      : conn_(std::move(c)), head_(head), http10_(http10), keep_alive_(keep_alive) {}

  asio::io_context& Context() override { return conn_->loop_->ioc; }
  bool HeadRequest() const override { return head_; }

  // Watches the client's side of the connection while the answer is out of
  // the server's hands: a client that closes is noticed even while nothing
  // is being written to it.
  void Watch() {
    if (ended_) return;
    if (conn_->closed_) return Gone();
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

  void WriteHead(int status, const Header& header) override {
    if (head_written_) return;
    head_written_ = true;
    int st = status < 200 || status > 999 ? 500 : status;
    body_allowed_ = st != 204 && st != 304;
    std::string cl(base::TrimSpace(header.Get("Content-Length")));
    if (body_allowed_ && !cl.empty()) {
      Result<int64_t> n = base::ParseInt(cl);
      if (n.ok() && *n >= 0 && cl[0] != '+' && cl[0] != '-') declared_ = *n;
    }
    if (conn_->srv_->shutting_down.load() || conn_->close_after_) keep_alive_ = false;
    if (declared_ < 0 && body_allowed_ && !head_) {
      if (http10_) {
        keep_alive_ = false;
      } else {
        chunked_ = true;
      }
    }
    pending_ = "HTTP/1.1 " + std::to_string(st) + " " + std::string(StatusText(st)) + "\r\n";
    bool has_date = false;
    for (const auto& f : header) {
      if (!ValidFieldName(f.name)) continue;
      if (base::EqualFoldASCII(f.name, "Content-Length") || base::EqualFoldASCII(f.name, "Transfer-Encoding") ||
          base::EqualFoldASCII(f.name, "Connection")) {
        continue;
      }
      if (base::EqualFoldASCII(f.name, "Date")) has_date = true;
      pending_ += f.name;
      pending_ += ": ";
      for (char c : f.value) pending_ += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      pending_ += "\r\n";
    }
    if (!has_date) pending_ += DateField();
    if (declared_ >= 0) pending_ += "Content-Length: " + std::to_string(declared_) + "\r\n";
    if (chunked_) pending_ += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) {
      pending_ += "Connection: close\r\n";
    } else if (http10_) {
      pending_ += "Connection: keep-alive\r\n";
    }
    pending_ += "\r\n";
  }

  void WriteBody(std::string_view data, std::function<void(bool)> done) override {
    if (!head_written_) WriteHead(200, Header());
    if (ended_ || conn_->closed_) return done(false);
    bool send_body = body_allowed_ && !head_;
    if (send_body && declared_ >= 0) {
      // Never more than declared: the client would read it as the next answer.
      uint64_t room = static_cast<uint64_t>(declared_ - std::min<int64_t>(declared_, written_));
      if (data.size() > room) data = data.substr(0, room);
    }
    if (send_body) written_ += static_cast<int64_t>(data.size());
    const char* p = data.data();
    size_t n = send_body ? data.size() : 0;
    if (chunked_ && n > 0) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      pending_ += size;
      pending_.append(p, n);
      pending_ += "\r\n";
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
    sending_ = std::move(pending_);
    pending_.clear();
    conn_->WriteBytes(sending_.data(), sending_.size(), std::move(body));
  }

  void End() override {
    if (ended_) return;
    if (!head_written_) WriteHead(200, Header());
    ended_ = true;
    error_code ec;
    conn_->socket_.cancel(ec);  // the watch
    if (conn_->closed_) return;
    std::string out = std::move(pending_);
    if (chunked_) out += "0\r\n\r\n";
    bool keep = keep_alive_ && !conn_->close_after_;
    if (declared_ >= 0 && written_ < declared_ && body_allowed_ && !head_) keep = false;
    conn_->out_ = std::move(out);
    conn_->Respond(keep);
  }

  void Abort() override {
    if (ended_) return;
    ended_ = true;
    conn_->Close();
  }

  void OnGone(std::function<void()> fn) override {
    if (gone_) {
      fn();
      return;
    }
    on_gone_ = std::move(fn);
  }

 private:
  void Gone() {
    if (gone_ || ended_) return;
    gone_ = true;
    conn_->Close();
    if (on_gone_) std::exchange(on_gone_, nullptr)();
  }

  std::shared_ptr<Connection> conn_;
  const bool head_;
  const bool http10_;
  bool keep_alive_;
  bool head_written_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool ended_ = false;
  bool gone_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // bytes not yet handed to the socket
  std::string sending_;  // the bytes of the write in progress
  std::function<void()> on_gone_;
};

bool Detach(ResponseWriter& w, std::function<void(std::shared_ptr<DetachedAnswer>)> start) {
  auto* cw = dynamic_cast<ConnWriter*>(&w);
  return cw != nullptr && cw->DetachTo(std::move(start));
}

void Connection::StartDetached(std::function<void(std::shared_ptr<DetachedAnswer>)> start, bool head,
                               bool http10, bool keep_alive) {
  auto answer = std::make_shared<DetachedConnAnswer>(shared_from_this(), head, http10, keep_alive);
  answer->Watch();
  start(answer);
}


void Connection::OnHeader() {
  expect_continue_ = false;
  close_after_ = false;
  {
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
    req.TLS = ssl_ != nullptr;

    int hosts = 0;
    for (const auto& field : msg) {
      std::string_view name(field.name_string().data(), field.name_string().size());
      std::string_view value(field.value().data(), field.value().size());
      if (base::EqualFoldASCII(name, "Host")) {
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
        if (target.size() > scheme.size() && base::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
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
      Result<std::string> path = base::Unescape(req.RawPath, false);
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
      // Only "chunked" is decoded here; a body under another coding would
      // reach the handler still encoded.
      size_t codings = 0;
      for (const auto& field : msg) {
        if (field.name() != http::field::transfer_encoding) continue;
        std::string_view value(field.value().data(), field.value().size());
        for (std::string_view c : base::Split(value, ",")) {
          if (!base::TrimSpace(c).empty()) ++codings;
        }
      }
      if (codings != 1) return Reject(501, "unsupported transfer encoding");
      // An HTTP/1.0 message is not meant to be chunked; what follows it
      // cannot be trusted to be the next request.
      if (version == 10) close_after_ = true;
      req.ContentLength = -1;
    } else if (auto len = parser_->content_length()) {
      req.ContentLength = static_cast<int64_t>(*len);
    }
    expect_continue_ = base::EqualFoldASCII(base::TrimSpace(req.Header.Get("Expect")), "100-continue") &&
                       version == 11 && !parser_->is_done();
    phase_ = Phase::kActive;
    deadline_ = steady::time_point::max();
    auto r = std::make_unique<Request>(std::move(req));
    if (!parser_->is_done()) return StartBody(std::move(r));
    Dispatch(std::move(r));
  }
}

// The body is read here, on the loop, before a worker is taken: a client
// that sends it slowly, or never, holds a connection and nothing more.
void Connection::StartBody(std::unique_ptr<Request> req) {
  BodyLimits limits{srv_->options.max_body_bytes, true};
  if (srv_->options.body_limits) limits = srv_->options.body_limits(*req);
  // Refused before a byte of the body is read (and before "100 Continue",
  // so a client that waits for it never sends the body).
  if (!limits.files && IsMultipartForm(req->Header.Get("Content-Type"))) return Reject(413, "");
  auto len = parser_->content_length();
  if (limits.max_bytes > 0 && len && *len > limits.max_bytes) return Reject(413, "");
  if (limits.max_bytes > 0) parser_->body_limit(limits.max_bytes);
  body_.clear();
  if (len && *len <= srv_->options.body_memory_bytes) body_.reserve(static_cast<size_t>(*len));
  body_deadline_ = After(srv_->options.read_body_timeout);
  phase_ = Phase::kBody;
  auto held = std::make_shared<std::unique_ptr<Request>>(std::move(req));
  if (!expect_continue_) return ReadRequestBody(std::move(held));
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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
      room = static_cast<size_t>(std::min<uint64_t>(*len - std::min<uint64_t>(*len, have), kBodyChunk));
      room = std::max<size_t>(room, 1);
    }
    body_.resize(have + room);
    // 0 while BodyRead runs here; 1 when it completed here wanting more;
    // 2 once this call has returned and the completion comes later.
    auto state = std::make_shared<int>(0);
    BodyRead(body_.data() + have, room, [self = shared_from_this(), req, have, state](error_code ec, size_t n) {
      Connection* c = self.get();
      c->body_.resize(have + n);
      if (ec) return c->OnBodyError(ec);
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
        if (*state == 0) {
          *state = 1;
          return;
        }
        return c->ReadRequestBody(req);
      }
      c->Dispatch(std::move(*req));
    });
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
  if (ec == http::error::body_limit) return Reject(413, "");
  if (ec == http::error::header_limit) return Reject(431, "");  // the trailer section
  if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
      ec == asio::error::message_size) {
    return Reject(400, "");  // a malformed chunk, or an endless chunk line
  }
  Close();
}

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
    if (srv_->options.inline_handler) return ServeInline(std::move(req));
  }
  inline_ = false;
  srv_->pool.Submit([self = shared_from_this(), r = std::shared_ptr<Request>(std::move(req))]() mutable {
    Connection* c = self.get();
    c->Serve(std::move(self), std::make_unique<Request>(std::move(*r)));
  });
}

void Connection::ServeInline(std::unique_ptr<Request> req) {
  inline_ = true;
  out_.clear();
  std::optional<ConnWriter> w;
  w.emplace(this, *req, parser_->keep_alive());
  bool answered = false;
  std::string failure;
  try {
    answered = srv_->options.inline_handler(*w, *req) || w->wrote_header();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    // Nothing has gone out yet: the whole answer can still be replaced.
    srv_->Log("http: handler failed serving " + remote_ + ": " + failure);
    out_.clear();
    w.emplace(this, *req, false);
    w->WriteHeader(500);
    answered = true;
  }
  if (w->detached()) {
    inline_ = false;
    out_.clear();
    auto start = w->TakeDetached();
    bool head = w->head(), http10 = w->http10(), keep = w->keep_alive_wanted();
    w.reset();
    req.reset();
    asio::post(loop_->ioc, [self = shared_from_this(), start = std::move(start), head, http10, keep]() mutable {
      self->StartDetached(std::move(start), head, http10, keep);
    });
    return;
  }
  if (!answered) {
    // Declined: the worker serves it, with what the fast path set on it.
    inline_ = false;
    out_.clear();
    w.reset();
    srv_->pool.Submit([self = shared_from_this(), r = std::shared_ptr<Request>(std::move(req))]() mutable {
      Connection* c = self.get();
      c->Serve(std::move(self), std::make_unique<Request>(std::move(*r)));
    });
    return;
  }
  req.reset();
  std::string rest = w->Finish();
  out_.append(rest);
  bool keep_alive = w->keep_alive() && !close_after_;
  inline_ = false;
  Respond(keep_alive);
}

void Connection::Serve(std::shared_ptr<Connection> self, std::unique_ptr<Request> req) {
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
  if (failure.empty() && w->detached()) {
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
  bool cut_short = false;
  if (!failure.empty()) {
    srv_->Log("http: handler failed serving " + remote_ + ": " + failure);
    if (w->headers_sent()) {
      cut_short = true;  // the answer is cut short; the client must see that
    } else {
      w.emplace(this, *req, false);
      w->WriteHeader(500);
    }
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
  // The loop sends the rest, and drains what is left of the body; the worker
  // is free from here.
  asio::post(loop_->ioc, [self = std::move(self), rest = std::move(rest), keep_alive]() mutable {
    if (self->closed_) return;
    self->out_ = std::move(rest);
    self->Respond(keep_alive);
  });
}

void Loop::Run() {
  // Nothing may end the loop but Stop: an exception from a completion (one
  // that the connection's own handling missed) drops that completion only.
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      srv->Log(std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      srv->Log("http: I/O thread: unknown exception");
    }
  }
}

void Loop::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) return OnAcceptError(ec);
    backoff = std::chrono::milliseconds(0);
    if (srv->open.load() >= srv->options.max_connections) {
      // Refused at once (a reset), rather than left to wait.
      error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return Accept();
    }
    auto conn = std::make_shared<Connection>(srv, this, std::move(socket));
    conn->Start();
    Accept();
  });
}

void Loop::OnAcceptError(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  srv->LogAcceptError("http: accept error: " + ec.message());
  if (!OutOfDescriptors(ec)) return Accept();
  // Out of file descriptors: the connections open keep being served; accept
  // again after a while, or as soon as one of this loop's connections closes.
  backoff = backoff.count() == 0 ? kFirstAcceptBackoff : std::min(backoff * 2, std::chrono::milliseconds(kMaxAcceptBackoff));
  accept_retry.expires_after(backoff);
  accept_retry.async_wait([this](error_code) {
    if (acceptor.is_open()) Accept();
  });
}

void Loop::Sweep() {
  sweep.expires_after(kSweepPeriod);
  sweep.async_wait([this](error_code ec) {
    if (ec) return;
    steady::time_point now = steady::now();
    // Closing only cancels the connection's pending wait; none is destroyed
    // during the walk.
    for (Connection* c = head; c != nullptr; c = c->next()) c->CheckDeadline(now);
    if (this == srv->loops.front().get()) {
      int open = srv->open.load(), peak = srv->peak_open.load();
      if (peak - open >= kTrimAfterDrop && open <= peak / 2) {
        srv->peak_open.store(open);
        malloc_trim(0);
      }
    }
    Sweep();
  });
}

void Server::Impl::OnEveryLoop(const std::function<void(Loop&)>& fn) {
  std::vector<std::future<void>> done;
  for (auto& l : loops) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(l->ioc, [p, fn, loop = l.get()] {
      fn(*loop);
      p->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

void Server::Impl::ForEachConnection(const std::function<void(Connection&)>& fn) {
  OnEveryLoop([&](Loop& l) {
    // `fn` may close a connection but not destroy it: destruction waits for
    // its cancelled wait to complete.
    for (Connection* c = l.head; c != nullptr; c = c->next()) fn(*c);
  });
}

bool Server::Impl::WaitConnections(std::optional<steady::time_point> until) {
  std::unique_lock<std::mutex> lock(mu);
  if (!until) {
    cv.wait(lock, [this] { return open.load() == 0; });
    return true;
  }
  return cv.wait_until(lock, *until, [this] { return open.load() == 0; });
}

void Server::Impl::CloseAcceptors() {
  OnEveryLoop([](Loop& l) {
    error_code ec;
    l.acceptor.close(ec);
    l.accept_retry.cancel();
  });
}

void Server::Impl::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (threads_stopped) return;
    threads_stopped = true;
  }
  for (auto& l : loops) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& l : loops) {
    if (l->thread.joinable()) l->thread.join();
  }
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
  impl_->CloseAcceptors();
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
  RaiseOpenFileLimit();
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return Error("listen tcp " + std::string(addr) + ": missing port in address");
  error_code ec;
  tcp::endpoint ep;
  asio::io_context resolve_ctx;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(resolve_ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error("listen tcp " + std::string(addr) + ": " + (ec ? ec.message() : "no address"));
    ep = results.begin()->endpoint();
  }
  Result<int64_t> p = base::ParseInt(port);
  if (!p.ok() || *p < 0 || *p > 65535) return Error("listen tcp " + std::string(addr) + ": invalid port");
  ep.port(static_cast<unsigned short>(*p));

  ServerOptions& o = impl_->options;
  if (o.io_threads <= 0) o.io_threads = CpuCount();
  o.workers = std::max(1, o.workers);
  if (o.max_connections <= 0) o.max_connections = INT32_MAX;

  auto fail = [&](std::string_view what) {
    impl_->loops.clear();
    return Error("listen tcp " + std::string(addr) + ": " + std::string(what) + ": " + ec.message());
  };
  // Every loop listens on the port with SO_REUSEPORT, which would also let
  // it join another server's group on that port: a plain bind first makes
  // sure the port is free.
  auto setup = [&](tcp::acceptor& a, bool reuse_port) -> std::string_view {
    a.open(ep.protocol(), ec);
    if (ec && host.empty() && ep.protocol() == tcp::v6()) {  // no IPv6 on this host: every IPv4 interface
      ep = tcp::endpoint(tcp::v4(), ep.port());
      a.open(ep.protocol(), ec);
    }
    if (ec) return "open";
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (reuse_port) a.set_option(ReusePort(true), ec);
    a.bind(ep, ec);
    if (ec) return "bind";
    return "";
  };
  if (ep.port() != 0) {
    tcp::acceptor probe(resolve_ctx);
    if (std::string_view what = setup(probe, false); !what.empty()) return fail(what);
  }
  for (int i = 0; i < o.io_threads; ++i) {
    auto l = std::make_unique<Loop>(impl_.get());
    if (std::string_view what = setup(l->acceptor, true); !what.empty()) return fail(what);
    l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    if (i == 0) ep.port(l->acceptor.local_endpoint(ec).port());
    impl_->loops.push_back(std::move(l));
  }
  tcp::endpoint bound = impl_->loops[0]->acceptor.local_endpoint(ec);
  impl_->port = bound.port();
  impl_->addr = FormatEndpoint(bound);

  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->listening = true;
  }
  impl_->pool.Start(o.workers);
  for (auto& l : impl_->loops) {
    l->work.emplace(l->ioc.get_executor());
    Loop* loop = l.get();
    asio::post(loop->ioc, [loop] {
      loop->Accept();
      loop->Sweep();
    });
    l->thread = std::thread([loop] { loop->Run(); });
  }
  return Error();
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }
int Server::IOThreads() const { return static_cast<int>(impl_->loops.size()); }
int Server::Workers() const { return impl_->pool.size(); }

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
  auto until = steady::now() + deadline;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->listening) return Error();
  }
  impl_->shutting_down = true;
  impl_->CloseAcceptors();
  impl_->ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
  Error result;
  if (!impl_->WaitConnections(until)) {
    int left = impl_->open.load();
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
