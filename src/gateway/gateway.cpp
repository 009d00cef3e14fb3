/*
 * Routes each request of the public listener. The health check is answered directly, internal API
 * paths are served only to loopback peers, and master playlists and all other paths go to the App
 * handler. `/live/` and `/dvr/` paths go to the media server after a stream-auth decision. Live
 * decisions are kept for a few seconds per stream directory and client IP, in a mutex-guarded map
 * with an entry and byte budget, so ServeInline can answer from memory. A relayed request is built
 * as raw HTTP/1.1 text and the response is detached from the handler. A Relay then streams the
 * upstream answer back on the connection's event loop, one chunk at a time, and reuses kept-alive
 * upstream sockets from a per-loop Pool.
 */
#include "gateway/gateway.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <re2/re2.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpd/detached.h"
#include "httpd/key_digest.h"
#include "kernel/kernel.h"
#include "modules/streamauth/gateway_auth_data.h"
#include "modules/streamauth/module.h"
#include "web/state.h"

namespace vekplane::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
namespace sa = modules::streamauth;

namespace {

// An allowed live decision is reused for 5 s; a 401 or 403 refusal for 3 s. Other outcomes are not
// stored.
constexpr auto kAllowedFor = std::chrono::seconds(5);
constexpr auto kRefusedFor = std::chrono::seconds(3);
// A store sweeps the cache every 30 s, or after only 1 s when the cache is over its entry or byte
// budget.
constexpr auto kSweepEvery = std::chrono::seconds(30);
constexpr auto kSweepWhenFullEvery = std::chrono::seconds(1);
// Past this many entries freed by one sweep, the allocator is asked to hand
// the memory back.
constexpr size_t kTrimAfterFreeing = 10000;
// Kept-alive upstream connections per loop and upstream address.
constexpr size_t kMaxIdlePerUpstream = 256;
// Bytes relayed per read of the upstream answer; each read is passed on at
// once. Every transfer in flight holds one such buffer, so it stays small
// enough for thousands of viewers at once.
constexpr size_t kRelayChunk = 32 << 10;
// Room for the upstream answer's header (and whatever body comes with it).
constexpr size_t kHeaderRead = 4 << 10;
// A request body the relay forwards (viewer requests have none).
constexpr size_t kMaxRequestBody = 64 << 10;
// The upstream answer's header may take up to 1 MiB before the parse fails.
constexpr size_t kMaxUpstreamHeader = 1 << 20;

// Matches "/live/<slug>/master.m3u8" and "/live/<alnum>/<slug>/master.m3u8", where the slug is
// lower-case letters, digits and '-' and does not start with '-'. RouteOf sends these to the App
// rather than the relay.
const RE2& MasterPattern() {
  static const RE2 re(R"(^/live/(?:[A-Za-z0-9]+/)?[a-z0-9][a-z0-9-]*/master\.m3u8$)");
  return re;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void PlainError(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Where a relay connects: scheme and authority of a media-server address.
struct Upstream {
  bool parsed = false;  // false: "bad gateway"
  bool usable = false;  // an http:// address with a host
  std::string host;     // without brackets
  std::string port;
  std::string key;      // "host:port", the pool's key
};

Upstream ParseUpstream(std::string_view url) {
  Upstream u;
  auto r = boost::urls::parse_uri_reference(url);
  if (!r) return u;
  u.parsed = true;
  std::string scheme(r->scheme());
  if (!base::EqualFoldASCII(scheme, "http") || !r->has_authority()) return u;
  u.host = std::string(r->encoded_host_address());
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  u.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : "80";
  if (u.host.empty()) return u;
  u.usable = true;
  u.key = u.host + ":" + u.port;
  return u;
}

// "/live/abc/seg1.ts" gives "seg1.ts"; a path with no slash comes back whole.
std::string_view LastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Escapes what may not stand in a request target's path as written (the
// path is built from decided values, not sent by the client).
std::string EscapePath(std::string_view p) {
  // Letters, digits, '/' and the listed marks pass through. Every other byte, '%' included,
  // becomes '%' and two upper-case hex digits.
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/$&+,:;=@!'()*").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += base::UpperHexDigit(c >> 4);
      out += base::UpperHexDigit(c);
    }
  }
  return out;
}

// Compared case-insensitively; these fields describe one connection and are never copied across
// the relay in either direction.
bool IsHopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (base::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

// Whether `name` is listed in one of the message's Connection fields.
template <class Fields>
bool NamedByConnection(const Fields& connection_values, std::string_view name) {
  // A Connection value may list several comma-separated names with spaces around them; each one is
  // trimmed and compared case-insensitively.
  for (const auto& v : connection_values) {
    for (std::string_view item : base::Split(v, ",")) {
      if (base::EqualFoldASCII(base::TrimSpace(item), name)) return true;
    }
  }
  return false;
}

// One request to relay, copied out of the viewer's request before the
// handler returns.
struct Outgoing {
  Upstream to;
  std::string bytes;  // the whole request as sent upstream
  bool head = false;
  bool live = false;
};

// The kept-alive upstream connections of one event loop, keyed by upstream
// address. An io_context service: it lives and dies with the loop, and is
// touched only on the loop's thread.
class Pool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Pool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Sockets are taken newest first. Each one is probed with a non-blocking one-byte peek, and only
  // "would block" (open, nothing to read) counts as reusable. A closed connection, stray bytes or
  // any other error closes that socket and the next one is tried.
  std::optional<tcp::socket> Take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    while (!list.empty()) {
      tcp::socket s = std::move(list.back());
      list.pop_back();
      // A connection the upstream has closed (or that holds stray bytes)
      // reads as ready; only a quiet one is reused.
      char c;
      ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<tcp::socket>(std::move(s));
      error_code ec;
      s.close(ec);
    }
    return std::nullopt;
  }
  void Put(const std::string& key, tcp::socket s) {
    auto& list = idle_[key];
    // The moved-in socket is destroyed here, which closes it, so at most 256 idle sockets are kept
    // per upstream key.
    if (list.size() >= kMaxIdlePerUpstream) return;  // closed as it goes
    list.push_back(std::move(s));
  }

 private:
  // Called when the io_context shuts down; clearing the map destroys, and so closes, every idle
  // socket.
  void shutdown() override { idle_.clear(); }
  std::unordered_map<std::string, std::vector<tcp::socket>> idle_;
};

// The static id asio needs in order to find the Pool service with use_service.
asio::execution_context::id Pool::id;

// One relayed exchange: the request to the media server and its answer
// streamed back, each piece passed on as soon as it is read. Lives on the
// viewer connection's loop, held by its pending operations; ends (closing
// the upstream connection) when the viewer goes.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The pool is the one belonging to the viewer connection's io_context, so each loop reuses only
  // its own sockets and Pool is never shared across threads.
  Relay(std::shared_ptr<httpd::DetachedAnswer> answer, Outgoing out)
      : answer_(std::move(answer)), out_(std::move(out)), resolver_(answer_->Context()),
        pool_(asio::use_service<Pool>(answer_->Context())) {}

  void Start() {
    std::weak_ptr<Relay> weak = weak_from_this();
    // Only a weak reference is captured, so the gone-callback does not keep the Relay alive. Once
    // the pending operations end, the Relay is destroyed.
    answer_->OnGone([weak] {
      if (auto self = weak.lock()) self->Cancel();
    });
    // If Cancel has already run, no upstream work is started.
    if (done_) return;
    Acquire(true);
  }

 private:
  void Acquire(bool may_reuse) {
    if (may_reuse) {
      // A reused socket skips resolving and connecting. If the send or the header read then fails
      // before any answer byte arrives, Retry comes back here with may_reuse false.
      if (std::optional<tcp::socket> s = pool_.Take(out_.to.key)) {
        sock_.emplace(std::move(*s));
        reused_ = true;
        return Send();
      }
    }
    reused_ = false;
    sock_.emplace(answer_->Context());
    // The port is required to be numeric (numeric_service). Every callback first checks done_,
    // because Cancel or Fail may have closed the resolver or the socket in the meantime.
    resolver_.async_resolve(out_.to.host, out_.to.port, tcp::resolver::numeric_service,
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              if (self->done_) return;
                              if (ec) return self->Fail();
                              asio::async_connect(*self->sock_, results,
                                                  [self](error_code ec2, const tcp::endpoint&) {
                                                    if (self->done_) return;
                                                    if (ec2) return self->Fail();
                                                    error_code ignored;
                                                    self->sock_->set_option(tcp::no_delay(true), ignored);
                                                    self->Send();
                                                  });
                            });
  }

  void Send() {
    // A failed write goes to Retry, which tries once more on a new connection only if this socket
    // came from the pool.
    asio::async_write(*sock_, asio::buffer(out_.bytes), [self = shared_from_this()](error_code ec, size_t) {
      if (self->done_) return;
      if (ec) return self->Retry();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    buf_.clear();
    // Beast reads as much as the buffer has room for, and no less than 512
    // bytes at a time.
    buf_.reserve(kHeaderRead);
    // A fresh parser for each attempt, because a parser cannot be reused after it has read a
    // message.
    parser_.emplace();
    parser_->header_limit(kMaxUpstreamHeader);
    // No limit on the body, since it is streamed through rather than held.
    parser_->body_limit(boost::none);
    // For HEAD the parser must expect no body even when Content-Length is present; otherwise it
    // would wait for bytes that never come.
    if (out_.head) parser_->skip(true);
    bhttp::async_read_header(*sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->done_) return;
      // An error with nothing read at all is the kind of failure a stale pooled connection gives,
      // so it is retried. Once any byte has come, the error goes straight to Fail.
      if (ec) return self->buf_.size() == 0 && !self->parser_->got_some() ? self->Retry() : self->Fail();
      self->OnHeader();
    });
  }

  // A kept-alive connection the media server closed just as it was reused
  // fails before any answer: the request goes again on a new connection.
  void Retry() {
    if (!reused_) return Fail();
    error_code ignored;
    sock_->close(ignored);
    Acquire(false);
  }

  void OnHeader() {
    // The Connection values are collected first, because a field may be named by a Connection
    // field that comes later in the header.
    auto& msg = parser_->get();
    std::vector<std::string> connection;
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::connection) connection.emplace_back(f.value());
    }
    base::Header h;
    for (const auto& f : msg) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      if (IsHopByHop(name) || NamedByConnection(connection, name)) continue;
      // The upstream's own CORS origin and credentials fields are dropped, and a fixed set is
      // added below.
      if (base::EqualFoldASCII(name, "Access-Control-Allow-Origin") ||
          base::EqualFoldASCII(name, "Access-Control-Allow-Credentials")) {
        continue;
      }
      h.Add(name, std::string_view(f.value().data(), f.value().size()));
    }
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Headers", "Range, Origin, Content-Type, Accept");
    h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range");
    if (out_.live) h.Set("Cache-Control", "no-store");
    answer_->WriteHead(static_cast<int>(msg.result_int()), h);
    head_sent_ = true;
    // With a known length and more to come, the body is copied straight from the socket. A chunked
    // body, a body read until close, or an already complete message goes through the parser in
    // ReadBody.
    if (!parser_->is_done() && !parser_->chunked() && parser_->content_length()) {
      // A body of known length is relayed straight from the socket, without
      // the parser's copy: what came with the header first.
      remaining_ = *parser_->content_length();
      return ReadLength();
    }
    ReadBody();
  }

  void ReadLength() {
    if (remaining_ == 0) return Finish();
    if (!chunk_) chunk_ = std::make_unique<char[]>(kRelayChunk);
    // Bytes that arrived with the header are passed on first. Example: 1000 bytes are buffered and
    // 5000 remain, so 1000 are sent and the next socket read asks for min(32 KiB, 4000).
    if (buf_.size() > 0) {
      size_t n = std::min<uint64_t>(std::min(buf_.size(), kRelayChunk), remaining_);
      asio::buffer_copy(asio::buffer(chunk_.get(), n), buf_.data());
      buf_.consume(n);
      return Relayed(n);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kRelayChunk, remaining_));
    // An early close (n == 0) fails the relay. Since the head has already been sent, Fail cuts the
    // viewer's answer short.
    sock_->async_read_some(asio::buffer(chunk_.get(), want), [self = shared_from_this()](error_code ec, size_t n) {
      if (self->done_) return;
      if (ec || n == 0) return self->Fail();
      self->Relayed(n);
    });
  }

  void Relayed(size_t n) {
    remaining_ -= n;
    // The next read starts only after the viewer write completes, so a slow viewer slows the
    // upstream read and only one chunk per relay is ever in flight.
    answer_->WriteBody(std::string_view(chunk_.get(), n), [self = shared_from_this()](bool ok) {
      if (self->done_) return;
      if (!ok) return self->Cancel();
      self->ReadLength();
    });
  }

  // With a buffer_body, the parser writes the decoded body into chunk_. After the read, body.size
  // holds the room that is left, so the bytes received are the chunk size minus that.
  void ReadBody() {
    if (parser_->is_done()) return Finish();
    if (!chunk_) chunk_ = std::make_unique<char[]>(kRelayChunk);
    buf_.reserve(kRelayChunk);  // a chunked body passes through it
    auto& body = parser_->get().body();
    body.data = chunk_.get();
    body.size = kRelayChunk;
    body.more = true;
    bhttp::async_read_some(*sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->done_) return;
      // need_buffer only means chunk_ is full, and its bytes are passed on like any others.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->Fail();
      size_t got = kRelayChunk - self->parser_->get().body().size;
      // A read can consume only framing, such as a chunk-size line, and produce no body bytes; it
      // is simply read again.
      if (got == 0) return self->ReadBody();
      self->answer_->WriteBody(std::string_view(self->chunk_.get(), got), [self](bool ok) {
        if (self->done_) return;
        if (!ok) return self->Cancel();
        self->ReadBody();
      });
    });
  }

  void Finish() {
    done_ = true;
    chunk_.reset();
    answer_->End();
    // The socket goes back to the pool only when the upstream allows keep-alive, no unread bytes
    // are left in buf_ and no body bytes are owed. Leftover bytes would be taken as the start of
    // the next answer on that socket.
    if (parser_->keep_alive() && buf_.size() == 0 && remaining_ == 0) {
      pool_.Put(out_.to.key, std::move(*sock_));
    } else {
      error_code ignored;
      sock_->close(ignored);
    }
    sock_.reset();
  }

  // The media server could not be reached or its answer not read: before
  // the answer began, the viewer gets 502; after, the answer is cut short.
  void Fail() {
    if (done_) return;
    done_ = true;
    Close();
    // Once the status line has gone out, no 502 can follow, so the viewer's answer is aborted
    // instead.
    if (head_sent_) return answer_->Abort();
    base::Header h;
    static constexpr std::string_view kText = "502 Bad Gateway\n";
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Length", std::to_string(kText.size()));
    answer_->WriteHead(502, h);
    // End is called only if the 502 body was written.
    answer_->WriteBody(kText, [answer = answer_](bool ok) {
      if (ok) answer->End();
    });
  }

  // The viewer is gone (or its connection failed): the upstream request ends.
  void Cancel() {
    if (done_) return;
    done_ = true;
    Close();
    answer_->Abort();
  }

  void Close() {
    // Cancelling the resolver and closing the socket makes every pending operation complete with
    // an error. Its callback then sees done_ and returns.
    resolver_.cancel();
    if (sock_) {
      error_code ignored;
      sock_->close(ignored);
    }
  }

  std::shared_ptr<httpd::DetachedAnswer> answer_;
  Outgoing out_;
  tcp::resolver resolver_;
  // Owned by the io_context the Relay runs on, so it lives at least as long as the Relay's
  // operations.
  Pool& pool_;
  std::optional<tcp::socket> sock_;
  beast::flat_buffer buf_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  uint64_t remaining_ = 0;  // of a body of known length
  bool reused_ = false;
  bool head_sent_ = false;
  bool done_ = false;
  std::unique_ptr<char[]> chunk_;  // made when the body is read
};

// A remembered decision and the time after which Lookup and SweepLocked treat it as gone.
struct Cached {
  sa::GatewayDecisionData decision;
  Time expires;
};

}  // namespace

bool isLoopback(std::string_view peer) {
  std::string_view host = peer;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return false;
}

// The checks run in order. Master playlists are matched before the "/live/" prefix, so they go to
// the App; "/api/internal/" from a non-loopback peer gets 404.
Route RouteOf(std::string_view raw_path, std::string_view peer) {
  if (raw_path == "/healthz") return Route::kHealth;
  if (HasPrefix(raw_path, "/api/internal/")) return isLoopback(peer) ? Route::kApp : Route::kNotFound;
  if (RE2::FullMatch(re2::StringPiece(raw_path.data(), raw_path.size()), MasterPattern())) return Route::kApp;
  if (HasPrefix(raw_path, "/live/")) return Route::kLive;
  if (HasPrefix(raw_path, "/dvr/")) return Route::kDvr;
  return Route::kApp;
}

struct Gateway::Impl {
  kernel::Kernel* K;
  httpd::Handler App;
  std::string CDNSecret;
  httpd::InlineHandler AppInline;
  std::function<httpd::BodyLimits(const httpd::Request&)> AppBodyLimits;
  Upstream hls;
  Upstream playback;

  using Cache = std::unordered_map<httpd::KeyDigest, Cached, httpd::KeyDigestHash>;
  mutable std::mutex mu;
  Cache cache;           // guarded by mu
  size_t cache_bytes = 0;  // guarded by mu: EntryBytes of every entry
  Time last_sweep;       // guarded by mu

  static httpd::KeyDigest CacheKey(const httpd::Request& r, const std::string& ip) {
    size_t slash = r.RawPath.rfind('/');
    std::string key = r.RawPath.substr(0, slash + 1);
    key += ip;
    return httpd::DigestKey(key);
  }

  // What one entry takes: its node and the texts it holds outside it.
  static size_t EntryBytes(const Cached& c) {
    // Strings with a capacity over 15 are counted as a heap block of capacity plus the terminator;
    // shorter ones add nothing. The pointer counts the map node's link.
    auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    size_t n = sizeof(void*) + sizeof(Cache::value_type) + heap(c.decision.Reason);
    if (c.decision.UpstreamPath) n += heap(*c.decision.UpstreamPath);
    return n;
  }
  void EraseLocked(Cache::iterator it) {
    cache_bytes -= EntryBytes(it->second);
    cache.erase(it);
  }
  // Drops what has expired by `now`; returns how many entries went.
  size_t SweepLocked(Time now) {
    last_sweep = now;
    size_t before = cache.size();
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      cache_bytes -= EntryBytes(it->second);
      it = cache.erase(it);
    }
    size_t freed = before - cache.size();
    // The bucket array stays at its largest size unless the map is rebuilt.
    if (freed >= kTrimAfterFreeing) {
      // Copying the survivors into a new map gives a bucket array sized for what is left; erasing
      // alone keeps the old, larger one.
      Cache rest(cache.begin(), cache.end());
      cache.swap(rest);
    }
    return freed;
  }
  static void AfterSweep(size_t freed) {
    // Called outside the lock so that returning memory to the system does not hold up lookups.
    if (freed >= kTrimAfterFreeing) malloc_trim(0);
  }

  std::optional<sa::GatewayDecisionData> Lookup(const httpd::KeyDigest& key) {
    Time now = clock::Now();
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    // An expired entry is erased at the moment it is looked up, not only by sweeps.
    if (it->second.expires > now) return it->second.decision;
    EraseLocked(it);
    return std::nullopt;
  }

  // Only allowed decisions and 401/403 refusals are stored. 404, 429 and any other status are
  // decided anew on every request.
  void Store(const httpd::KeyDigest& key, const sa::GatewayDecisionData& d) {
    std::chrono::seconds ttl(0);
    if (d.Allowed) {
      ttl = kAllowedFor;
    } else if (d.Status == 401 || d.Status == 403) {
      ttl = kRefusedFor;
    } else {
      return;
    }
    Time now = clock::Now();
    Cached entry{d, now.Add(ttl)};
    size_t bytes = EntryBytes(entry);
    size_t freed = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto full = [&] {
        return cache.size() >= kMaxCacheEntries || cache_bytes + bytes > kMaxCacheBytes;
      };
      // A sweep also runs when the clock has gone backwards (now < last_sweep), because the
      // elapsed time would otherwise mislead the 30 s check.
      if (now.Sub(last_sweep) >= kSweepEvery || now < last_sweep ||
          (full() && now.Sub(last_sweep) >= kSweepWhenFullEvery)) {
        freed = SweepLocked(now);
      }
      auto it = cache.find(key);
      // Any old entry for the key is removed first so cache_bytes stays equal to the sum over the
      // entries. If the cache is still full, the new decision is not kept and the key ends up with
      // no entry.
      if (it != cache.end()) EraseLocked(it);
      if (!full()) {
        cache_bytes += bytes;
        cache.emplace(key, std::move(entry));
      }
    }
    AfterSweep(freed);
  }

  sa::GatewayDecisionData authorize(const httpd::Request& r, bool cacheable) {
    std::string ip = web::ClientIP(r);
    httpd::KeyDigest key{};
    // Only live requests are cacheable; dvr requests are decided every time.
    if (cacheable) {
      key = CacheKey(r, ip);
      if (std::optional<sa::GatewayDecisionData> hit = Lookup(key)) return *hit;
    }
    std::string uri = r.RawPath;
    if (!r.RawQuery.empty()) uri += "?" + r.RawQuery;
    // The decision is made from the original request URI, with its query, together with the client
    // IP and User-Agent.
    Result<sa::GatewayDecisionData> d = K->StreamAuth->AuthorizeGatewayRequest.Execute(
        sa::GatewayAuthDataFromOriginalURI(uri, ip, r.Header.Get("User-Agent")));
    sa::GatewayDecisionData decision;
    if (d.ok()) {
      decision = std::move(d).value();
    } else {
      // A failed decision becomes a 403 refusal. It is cached for 3 s like any other 403.
      decision = sa::GatewayDecisionData{.Allowed = false, .Status = 403, .UpstreamPath = std::nullopt, .Reason = "error"};
    }
    if (cacheable) Store(key, decision);
    return decision;
  }

  void deny(httpd::ResponseWriter& w, httpd::Request& r, const sa::GatewayDecisionData& d) {
    if (d.Status == 404) return PlainError(w, 404, "404 Not Found");
    // A 429 is answered by rewriting the request to the App's slate path with the same last
    // segment. "/live/abc/index.m3u8" becomes "/slate/limit-exceeded/index.m3u8", and the query is
    // dropped.
    if (d.Status == 429) {
      std::string path = "/slate/limit-exceeded/" + std::string(LastSegment(r.RawPath));
      Result<std::string> decoded = base::Unescape(path, false);
      r.RawPath = path;
      // Path is the unescaped form; if unescaping fails, the raw path is used instead.
      r.Path = decoded.ok() ? *decoded : path;
      r.RawQuery.clear();
      r.RequestURI = path;
      return App(w, r);
    }
    PlainError(w, 403, "403 Forbidden");
  }

  void live(httpd::ResponseWriter& w, httpd::Request& r, const sa::GatewayDecisionData& d) {
    if (!d.Allowed) return deny(w, r, d);
    if (!hls.parsed) return PlainError(w, 502, "bad gateway");
    // The decision's upstream path plus the request's last segment. "abc" and "/live/x/seg1.ts"
    // give "abc/seg1.ts", and the viewer's query is passed on as is.
    std::string upstream = d.UpstreamPath.value_or("") + "/" + std::string(LastSegment(r.RawPath));
    proxy(w, r, hls, upstream, r.RawQuery, true);
  }

  void dvr(httpd::ResponseWriter& w, httpd::Request& r) {
    sa::GatewayDecisionData d = authorize(r, false);
    if (!d.Allowed) return deny(w, r, d);
    if (!playback.parsed) return PlainError(w, 502, "bad gateway");
    // The decision's path may carry its own query after '?'. It replaces the viewer's query:
    // "rec/get?start=1" gives path "rec/get" and query "start=1".
    std::string up = d.UpstreamPath.value_or("");
    size_t q = up.find('?');
    std::string query = q == std::string::npos ? "" : up.substr(q + 1);
    if (q != std::string::npos) up.resize(q);
    proxy(w, r, playback, up, query, false);
  }

  void proxy(httpd::ResponseWriter& w, httpd::Request& r, const Upstream& to, std::string_view upstream_path,
             std::string_view query, bool is_live) {
    // An upstream that parsed but is not an http address with a host gets this 502 here.
    if (!to.usable) return PlainError(w, 502, "502 Bad Gateway");
    bool truncated = false;
    // The whole request body is read before detaching. Anything over 64 KiB, or a read error,
    // gives a 502 without contacting the upstream.
    Result<std::string> body = httpd::ReadAll(*r.Body, kMaxRequestBody, &truncated);
    if (!body.ok() || truncated) return PlainError(w, 502, "502 Bad Gateway");

    Outgoing out;
    out.to = to;
    out.live = is_live;
    out.head = r.Method == "HEAD";
    if (HasPrefix(upstream_path, "/")) upstream_path.remove_prefix(1);
    std::string& b = out.bytes;
    b.reserve(512);
    b += r.Method;
    b += " /";
    b += EscapePath(upstream_path);
    if (!query.empty()) {
      b += '?';
      b += query;
    }
    b += " HTTP/1.1\r\nHost: ";
    // The viewer's Host is sent as it came; without one, the upstream's "host:port" key is used.
    b += r.Host.empty() ? to.key : r.Host;
    b += "\r\n";
    std::vector<std::string> connection = r.Header.Values("Connection");
    for (const auto& f : r.Header) {
      std::string_view n = f.name;
      if (IsHopByHop(n) || NamedByConnection(connection, n)) continue;
      // Cookies, forwarding fields, Expect and the viewer's own length are never passed on. On
      // live requests the viewer's Authorization is replaced by the CDN bearer token below.
      if (base::EqualFoldASCII(n, "Cookie") || base::EqualFoldASCII(n, "Forwarded") ||
          base::EqualFoldASCII(n, "X-Forwarded-For") || base::EqualFoldASCII(n, "X-Forwarded-Host") ||
          base::EqualFoldASCII(n, "X-Forwarded-Proto") || base::EqualFoldASCII(n, "Content-Length") ||
          base::EqualFoldASCII(n, "Expect") || (is_live && base::EqualFoldASCII(n, "Authorization"))) {
        continue;
      }
      b += f.name;
      b += ": ";
      // CR, LF and NUL in a value become spaces, so one header value cannot end its line and add
      // another field.
      for (char c : f.value) b += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      b += "\r\n";
    }
    if (is_live) {
      b += "Authorization: Bearer ";
      b += CDNSecret;
      b += "\r\n";
    }
    // A length is written only when there is a body or the viewer's request gave a nonzero
    // Content-Length. The value is always the number of bytes actually read.
    if (!body->empty() || r.ContentLength != 0) b += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    b += "\r\n";
    b += *body;

    // After detaching, the answer is written from the Relay on the connection's loop instead of
    // through `w`. If Detach fails, `w` is still usable for a 502.
    bool detached = httpd::Detach(w, [out = std::move(out)](std::shared_ptr<httpd::DetachedAnswer> a) mutable {
      std::make_shared<Relay>(std::move(a), std::move(out))->Start();
    });
    if (!detached) PlainError(w, 502, "502 Bad Gateway");
  }
};

Gateway::Gateway(kernel::Kernel* K, httpd::Handler App, std::string CDNSecret, httpd::InlineHandler AppInline,
                 std::function<httpd::BodyLimits(const httpd::Request&)> AppBodyLimits)
    : impl_(std::make_unique<Impl>()) {
  impl_->AppBodyLimits = std::move(AppBodyLimits);
  impl_->K = K;
  impl_->App = std::move(App);
  impl_->CDNSecret = std::move(CDNSecret);
  impl_->AppInline = std::move(AppInline);
  // Both media-server addresses are parsed once, here; a bad one makes its route answer 502
  // instead of failing construction.
  impl_->hls = ParseUpstream(K->App->Config.Stream.MediaMtx.HLSURL);
  impl_->playback = ParseUpstream(K->App->Config.Stream.MediaMtx.PlaybackURL);
  // Starting the sweep clock now means the first periodic sweep comes 30 s after construction.
  impl_->last_sweep = clock::Now();
}

Gateway::~Gateway() = default;

void Gateway::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  switch (RouteOf(r.RawPath, r.RemoteAddr)) {
    case Route::kHealth:
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write("ok\n");
      return;
    case Route::kNotFound:
      return PlainError(w, 404, "404 page not found");
    case Route::kApp:
      return impl_->App(w, r);
    case Route::kLive:
      return impl_->live(w, r, impl_->authorize(r, true));
    case Route::kDvr:
      return impl_->dvr(w, r);
  }
}

bool Gateway::ServeInline(httpd::ResponseWriter& w, httpd::Request& r) {
  switch (RouteOf(r.RawPath, r.RemoteAddr)) {
    case Route::kHealth:
    case Route::kNotFound:
      ServeHTTP(w, r);
      return true;
    case Route::kApp:
      // An App request is answered inline only when an inline handler is set and it takes the
      // request.
      return impl_->AppInline && impl_->AppInline(w, r);
    case Route::kLive: {
      // Only a remembered decision is used here; deciding anew needs the
      // database, which is the worker's.
      std::optional<sa::GatewayDecisionData> hit = impl_->Lookup(Impl::CacheKey(r, web::ClientIP(r)));
      // With no remembered decision this returns false and the request is not answered here; a
      // remembered 429 is likewise left alone, because it would need the App's slate.
      if (!hit || hit->Status == 429) return false;
      impl_->live(w, r, *hit);
      return true;
    }
    case Route::kDvr:
      return false;
  }
  return false;
}

httpd::Handler Gateway::Handler() {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) { ServeHTTP(w, r); };
}

httpd::InlineHandler Gateway::Inline() {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) { return ServeInline(w, r); };
}

std::function<httpd::BodyLimits(const httpd::Request&)> Gateway::BodyLimits() {
  return [this](const httpd::Request& r) {
    if (RouteOf(r.RawPath, r.RemoteAddr) == Route::kApp && impl_->AppBodyLimits) return impl_->AppBodyLimits(r);
    // Every non-App route, live and dvr included, accepts at most the 64 KiB that proxy reads.
    return httpd::BodyLimits{kMaxRequestBody, false};
  };
}

size_t Gateway::CacheSize() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->cache.size();
}

size_t Gateway::CacheBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Adds one pointer per bucket to the entries' own estimate, so a map that was grown and then
  // emptied still shows the size of its bucket array.
  return impl_->cache_bytes + impl_->cache.bucket_count() * sizeof(void*);
}

// Applies the same expiry and shrinking as the sweeps during Store, with malloc_trim again run
// after the lock is released.
void Gateway::SweepCache() {
  size_t freed = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    freed = impl_->SweepLocked(clock::Now());
  }
  Impl::AfterSweep(freed);
}

}  // namespace vekplane::gateway
