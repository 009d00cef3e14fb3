#ifndef VEKPLANE_HTTPD_REQUEST_H_
#define VEKPLANE_HTTPD_REQUEST_H_

// Request is one HTTP request as a handler sees it (Go's http.Request): the
// parsed request line and header section, the peer, and the body as a stream
// that the handler reads on demand. A Request belongs to the one task serving
// it; it is not thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/header.h"
#include "base/result.h"
#include "base/values.h"

namespace vekplane::httpd {

// A request body. The server hands a handler the whole body, read before
// the handler runs (in memory, or in a temporary file for a large one), so
// Read never waits for the client.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`; 0 means the body has ended. An error
  // when the bytes cannot be read (a temporary file that failed).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body over bytes held in memory: for tests and for middleware that
// replaces a body it has read.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads the rest of `body`, at most `limit` bytes. `*truncated` (when given)
// tells whether more bytes followed; read errors are returned.
Result<std::string> ReadAll(Body& body, size_t limit, bool* truncated = nullptr);

class Request {
 public:
  Request();
  ~Request();  // runs the OnEnd callbacks, last registered first
  Request(Request&&) noexcept;
  Request& operator=(Request&&) = delete;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string Method;      // "GET"
  std::string RequestURI;  // the request target exactly as sent: "/a%20b?x=1"
  std::string Path;        // the target's path, percent-decoded: "/a b"
  std::string RawPath;     // the target's path as sent: "/a%20b"
  std::string RawQuery;    // after "?", without it: "x=1"
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  base::Header Header;    // every field but Host
  // The Host header (or the authority of an absolute target), as sent and
  // checked to be host[:port]; empty only for HTTP/1.0 requests without one.
  std::string Host;
  // The peer as "ip:port"; an IPv6 peer is "[::1]:5000".
  std::string RemoteAddr;
  // The local address the request came in on, same form.
  std::string LocalAddr;
  bool TLS = false;
  // The declared body length; -1 when unknown (chunked).
  int64_t ContentLength = 0;
  // Never null; an empty body for requests without one.
  std::unique_ptr<httpd::Body> Body;

  // The parsed query; malformed pairs are left out (Go's URL.Query()). Parsed
  // on every call: keep the result.
  base::Values Query() const;

  // Registers `fn` to run when the request ends (the Request is destroyed),
  // e.g. to remove temporary files of an upload.
  void OnEnd(std::function<void()> fn);

  // Per-request values of middleware, one slot per type:
  //   r.SetContext(State{...});  State* s = r.Context<State>();
  // Setting a type again replaces its value; T may be move-only.
  template <class T>
  T& SetContext(T value) {
    auto held = std::make_shared<T>(std::move(value));
    T& ref = *held;
    context_[std::type_index(typeid(T))] = std::move(held);
    return ref;
  }
  template <class T>
  T* Context() {
    auto it = context_.find(std::type_index(typeid(T)));
    return it == context_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::vector<std::function<void()>> on_end_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> context_;
};

// A request for handler tests (Go's httptest.NewRequest): `target` is an
// origin-form target ("/path?query") or an absolute URL, whose authority
// becomes Host; otherwise Host is "example.com". RemoteAddr is
// "192.0.2.1:1234"; Content-Length is the body's size.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// Whether `host` is a valid Host header value: a DNS name or IPv4 address
// (letters, digits, "-", ".", "_", "~") or a bracketed IPv6 address, then
// optionally ":" and a port of at most five digits up to 65535.
bool ValidHostHeader(std::string_view host);

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_REQUEST_H_
