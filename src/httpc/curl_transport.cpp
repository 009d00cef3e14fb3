#include "httpc/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"

namespace vekplane::httpc {

namespace {

using Kind = TransportError::Kind;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdleHandles = 16;
// The longest time allowed for connecting when the caller set no deadline.
constexpr long kConnectTimeoutMs = 30000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks gather during one exchange.
struct Exchange {
  Response response;
  std::vector<Header::Field> pending;  // fields of the answer being read
  int pending_status = 0;  // its status; 0 before a status line
  bool final_headers = false;
  bool hit_limit = false;
  size_t max_body = 0;
  const RoundTripSink* sink = nullptr;  // set: the body goes there, not into response.body
  size_t delivered = 0;                 // bytes handed to the sink
  Error sink_error;                     // the sink's refusal, when it stopped the transfer
  const std::atomic<bool>* cancelled = nullptr;  // the transport's CancelAll flag
};

// libcurl's progress callback: called often while data moves and about once
// a second while nothing does; non-zero ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->cancelled->load(std::memory_order_relaxed) ? 1 : 0;
}

Error Cancelled() { return TransportFailure(Kind::kCancelled, "request cancelled: the process is stopping"); }

int ParseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 204"
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->final_headers) return n;  // trailers: not part of the answer's header
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->pending.clear();
    ex->pending_status = ParseStatusLine(line);
    return n;
  }
  if (line.empty()) {
    // Interim answers (100 Continue, 103 Early Hints) are skipped.
    if (ex->pending_status >= 200 || ex->pending_status == 101) {
      ex->response.status = ex->pending_status;
      for (const auto& f : ex->pending) ex->response.headers.Add(f.name, f.value);
      ex->final_headers = true;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!ex->pending.empty()) {
      ex->pending.back().value += ' ';
      ex->pending.back().value += base::TrimSpace(line);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->pending.push_back(
      Header::Field{std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1)))});
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->sink != nullptr) {
    size_t take = n;
    if (ex->max_body > 0 && ex->delivered + n > ex->max_body) {
      take = ex->max_body - ex->delivered;
      ex->hit_limit = true;
    }
    if (take > 0) {
      if (Error err = (*ex->sink)(ex->response, std::string_view(data, take))) {
        ex->sink_error = std::move(err);
        ex->hit_limit = false;
        return 0;
      }
      ex->delivered += take;
    }
    return ex->hit_limit ? 0 : n;
  }
  std::string& body = ex->response.body;
  if (ex->max_body > 0 && body.size() + n > ex->max_body) {
    body.append(data, ex->max_body - body.size());
    ex->hit_limit = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR)
  }
  body.append(data, n);
  return n;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == 0) return false;
  }
  return true;
}

bool ValidFieldValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsLoopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      std::string h = base::ToLowerASCII(host);
      loopback = h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "[::1]";
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loopback;
}

std::string OsErrorText(long err) {
  if (err == ECONNREFUSED) return "connection refused";
  if (err == ECONNRESET) return "connection reset by peer";
  if (err == 0) return "";
  char buf[128];
  return std::string(strerror_r(static_cast<int>(err), buf, sizeof buf));
}

// The error text of a failed exchange. libcurl's own error buffer names the
// URL or host for many failures, so it is used only for TLS failures, whose
// texts describe the certificate problem and at most the host name.
Error Failure(CURLcode code, long os_errno, const char* errbuf) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure(Kind::kTimeout, "request timed out");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure(Kind::kScheme, "request failed: unsupported protocol scheme");
    case CURLE_URL_MALFORMAT:
      return TransportFailure(Kind::kScheme, "request failed: malformed URL");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure(Kind::kLookup, "request failed: could not resolve host");
    case CURLE_COULDNT_CONNECT: {
      std::string os = OsErrorText(os_errno);
      return TransportFailure(Kind::kConnect, "request failed: " + (os.empty() ? "could not connect" : os));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: {
      std::string detail = (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(code);
      return TransportFailure(Kind::kTLS, "request failed: TLS: " + detail);
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      std::string os = OsErrorText(os_errno);
      return TransportFailure(Kind::kProtocol,
                              "request failed: " + (os.empty() ? std::string(curl_easy_strerror(code)) : os));
    }
    case CURLE_GOT_NOTHING:
      return TransportFailure(Kind::kProtocol, "request failed: empty reply from server");
    default:
      return TransportFailure(Kind::kProtocol, std::string("request failed: ") + curl_easy_strerror(code));
  }
}

// RFC 9110's idempotent methods; anything else (POST, PATCH, methods
// unknown to it) may act twice when sent twice.
bool IsIdempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

CurlTransport::CurlTransport() { GlobalInit(); }

CurlTransport::CurlTransport(std::string ca_file) : ca_file_(std::move(ca_file)) { GlobalInit(); }

CurlTransport::~CurlTransport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* CurlTransport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlTransport::Release(void* handle) {
  // Keeps the live connections and the DNS cache, drops every option.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<Response> CurlTransport::RoundTrip(const Request& request, const RoundTripOptions& options) {
  std::string lower = base::ToLowerASCII(request.url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return TransportFailure(Kind::kScheme, "request failed: unsupported protocol scheme");
  }
  for (const auto& f : request.headers) {
    if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) {
      return TransportFailure(Kind::kRequest, "request failed: invalid header field " + base::Quote(f.name));
    }
  }

  if (cancelled_.load()) return Cancelled();
  long timeout_ms = 0;
  if (options.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - Clock::now());
    if (left.count() <= 0) return TransportFailure(Kind::kTimeout, "request timed out");
    timeout_ms = static_cast<long>(left.count());
  }

  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) return TransportFailure(Kind::kProtocol, "request failed: out of memory");

  Exchange ex;
  ex.max_body = options.max_body;
  ex.cancelled = &cancelled_;
  if (options.sink) ex.sink = &options.sink;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    // The head stays the same once the list exists; a failed append leaves
    // the list as it was.
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str()); head != nullptr && !list) list.reset(head);
  };
  for (const auto& f : request.headers) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  // "Name:" removes a field libcurl would add on its own.
  if (!request.headers.Has("Expect")) append("Expect:");
  if (!request.headers.Has("Accept")) append("Accept:");
  if (sends_body && !request.headers.Has("Content-Type")) append("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   timeout_ms > 0 ? std::min(timeout_ms, kConnectTimeoutMs) : kConnectTimeoutMs);
  if (IsLoopbackHost(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // libcurl silently sends a request again on a new connection when a
  // reused one closes without an answer; the peer may well have acted on it
  // already. A request that is not idempotent therefore goes over its own
  // connection, where no such retry happens, and that connection is not
  // kept.
  if (!IsIdempotent(method)) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  Release(h);

  if (code == CURLE_OK) return std::move(ex.response);
  if (ex.sink_error) {
    ex.response.cut = Cut::kError;
    ex.response.cut_reason = ex.sink_error.Message();
    return std::move(ex.response);
  }
  if (ex.hit_limit) {
    ex.response.cut = Cut::kLimit;
    ex.response.cut_reason = "body cut at " + std::to_string(options.max_body) + " bytes";
    return std::move(ex.response);
  }
  Error err = code == CURLE_ABORTED_BY_CALLBACK ? Cancelled() : Failure(code, os_errno, errbuf);
  if (!ex.final_headers) return err;
  ex.response.cut = IsTimeout(err) ? Cut::kTimeout : Cut::kError;
  ex.response.cut_reason = err.Message();
  return std::move(ex.response);
}

void CurlTransport::CancelAll() { cancelled_.store(true); }

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace vekplane::httpc
