/*
 * Sends an HTTP request through a shared Transport and follows redirects itself, not in the
 * transport. Each hop is checked for an http or https scheme and a host. On 301, 302 and 303 the
 * method becomes GET and the body is dropped, and credential headers are removed once the target
 * leaves the initial host. One deadline is computed before the first hop, so every round trip
 * shares it. When a sink is set, it is wrapped so that chunks of followed redirects never reach
 * it.
 */
#include "httpc/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "httpc/curl_transport.h"

namespace vekplane::httpc {

namespace {

using Kind = TransportError::Kind;
namespace urls = boost::urls;

// Checks that `url` is an absolute http or https URL with a host.
Result<urls::url_view> ParseTarget(const std::string& url) {
  // parse_uri accepts only absolute URIs, so a relative reference also fails here with "invalid
  // URL".
  auto parsed = urls::parse_uri(url);
  if (!parsed) return TransportFailure(Kind::kScheme, "request failed: invalid URL");
  std::string scheme = base::ToLowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return TransportFailure(Kind::kScheme, "request failed: unsupported protocol scheme " + base::Quote(scheme));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return TransportFailure(Kind::kScheme, "request failed: no host in request URL");
  }
  return *parsed;
}

// host:port in lower case, with the scheme's default port filled in.
std::string CanonicalAddr(const urls::url_view& u) {
  std::string host = base::ToLowerASCII(u.encoded_host());
  std::string port(u.port());
  if (port.empty()) port = base::ToLowerASCII(u.scheme()) == "https" ? "443" : "80";
  return host + ":" + port;
}

// Whether credentials sent to `initial` may also go to `next`: the same host
// or one of its subdomains.
bool SameOrSubdomain(const urls::url_view& initial, const urls::url_view& next) {
  std::string from = CanonicalAddr(initial);
  std::string to = CanonicalAddr(next);
  // The port is part of both strings, so the same host on another port does not match. For
  // example, initial "h:80" and next "api.h:80" match because the next one ends with ".h:80".
  return to == from || to.ends_with("." + from);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Client::Client() : transport_(DefaultTransport()) {}

// A null transport falls back to the process-wide default, so transport_ is never null.
Client::Client(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : DefaultTransport()) {}

// The copy shares transport_, so only the time limit differs between the two clients.
Client Client::WithTimeout(std::chrono::milliseconds timeout) const {
  Client c = *this;
  c.timeout_ = timeout;
  return c;
}

Result<Response> Client::Do(const Request& request, const DoOptions& options) const {
  RoundTripOptions rt;
  rt.max_body = options.max_body;
  if (options.sink) {
    // A redirect's own body is not the document asked for.
    rt.sink = [&options](const Response& head, std::string_view chunk) -> Error {
      // A redirect with a Location is followed, so its body is dropped. A redirect without one is
      // the final answer, and its body does go to the sink.
      if (IsRedirect(head.status) && !head.headers.Get("Location").empty()) return Error();
      return options.sink(head, chunk);
    };
  }
  // The deadline is fixed once here, so redirects spend the same budget rather than each getting a
  // fresh one.
  if (timeout_.count() > 0) rt.deadline = std::chrono::steady_clock::now() + timeout_;

  // Views into `request.url`, which outlives the loop.
  VEK_TRY(urls::url_view initial, ParseTarget(request.url));
  // The request is copied because the method, body, headers and URL are rewritten on each hop.
  Request req = request;
  if (req.method.empty()) req.method = "GET";

  for (int redirects = 0;; ++redirects) {
    VEK_TRY(Response resp, transport_->RoundTrip(req, rt));
    std::string location = resp.headers.Get("Location");
    if (!IsRedirect(resp.status) || location.empty()) return resp;
    // redirects counts hops already followed. With kMaxRedirects 10, the redirect answer seen at
    // redirects == 10 (the 11th request) fails without being followed.
    if (redirects >= kMaxRedirects) {
      return TransportFailure(Kind::kRedirect, "request failed: stopped after 10 redirects");
    }

    // Location is resolved against the current hop's URL, not the initial one, so a relative path
    // lands on the latest host.
    auto base = urls::parse_uri(req.url);
    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      return TransportFailure(Kind::kRedirect, "request failed: failed to parse Location header");
    }
    next.remove_fragment();
    std::string next_url(next.buffer());
    // Every redirect target passes the same scheme and host check as the first URL.
    VEK_TRY(urls::url_view target, ParseTarget(next_url));

    // 307 and 308 fall through with the method, body and Content-Type unchanged.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    // The check compares against the initial URL, and the headers are deleted from req. Once a hop
    // leaves the domain, the credentials stay gone for every later hop.
    if (!SameOrSubdomain(initial, target)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.headers.Del(name);
    }
    req.url = std::move(next_url);
  }
}

}  // namespace vekplane::httpc
