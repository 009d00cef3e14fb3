/*
 * Implements the request side of handlers: bodies held in memory, reading a body up to a limit, a
 * request's end callbacks and query, a test-request builder, and the Host header check. NewRequest
 * splits a target into Host, path and query the way a parsed request carries them.
 */
#include "httpd/request.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace vekplane::httpd {

Result<size_t> StringBody::Read(char* buf, size_t n) {
  // pos_ never passes data_.size(), so this cannot wrap; once all is read k is 0, the end of the
  // body.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(Body& body, size_t limit, bool* truncated) {
  std::string out;
  if (truncated != nullptr) *truncated = false;
  char buf[16384];
  while (true) {
    // Ask for one byte past the limit so that a body of exactly `limit`
    // bytes is told apart from a longer one.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    Result<size_t> n = body.Read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    // Example: with limit 10, an 11-byte body comes back as 10 bytes with *truncated set, while a
    // 10-byte body ends on a later read that returns 0.
    if (out.size() > limit) {
      out.resize(limit);
      if (truncated != nullptr) *truncated = true;
      return out;
    }
  }
}

Request::Request() : Body(std::make_unique<StringBody>(std::string())) {}

Request::Request(Request&& other) noexcept = default;

Request::~Request() {
  for (auto it = on_end_.rbegin(); it != on_end_.rend(); ++it) (*it)();
}

base::Values Request::Query() const {
  base::Values v;
  (void)base::ParseQuery(RawQuery, &v);  // malformed pairs are left out, as documented
  return v;
}

void Request::OnEnd(std::function<void()> fn) { on_end_.push_back(std::move(fn)); }

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.Method = std::string(method);
  r.Host = "example.com";
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      size_t end = std::min(rest.find('/'), rest.find('?'));
      r.Host = std::string(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
      r.TLS = scheme == "https://";
    }
  }
  // A leading '/' is added, so "?x=1" becomes RequestURI "/?x=1", RawPath "/" and RawQuery "x=1".
  if (rest.empty() || rest[0] == '?') {
    r.RequestURI = "/" + std::string(rest);
  } else {
    r.RequestURI = std::string(rest);
  }
  std::string_view uri = r.RequestURI;
  size_t q = uri.find('?');
  r.RawPath = std::string(uri.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(uri.substr(q + 1));
  // A path that fails to decode stays raw instead of failing the call.
  r.Path = base::Unescape(r.RawPath, false).value_or(r.RawPath);
  r.RemoteAddr = "192.0.2.1:1234";
  r.LocalAddr = "192.0.2.2:80";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_unique<StringBody>(std::move(body));
  return r;
}

namespace {

bool IsRegNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

}  // namespace

bool ValidHostHeader(std::string_view host) {
  std::string_view rest;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;  // at least "[::]"
    std::string_view addr = host.substr(1, close - 1);
    if (!std::all_of(addr.begin(), addr.end(), IsIPv6Char)) return false;
    if (addr.find(':') == std::string_view::npos) return false;
    rest = host.substr(close + 1);
  } else {
    // The name ends at the first colon, so in "a:1:2" the port part "1:2" fails the digit check.
    size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsRegNameChar)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  std::string_view port = rest.substr(1);
  // An empty port ("host:") is allowed by the URI grammar.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int value = 0;
  // Five digits at most keep value under 100000 before the range check; "host:" gives 0 and
  // passes.
  for (char c : port) value = value * 10 + (c - '0');
  return value <= 65535;
}

}  // namespace vekplane::httpd
