/*
 * Runs the standalone server in HTTPS mode. HTTPSDomain accepts a certificate domain only when the
 * public URL's host is a dotted name, not an IP address or localhost. StartHTTPS takes the ACME
 * directory and CA file from the environment and passes them to StartHTTPSOn. StartHTTPSOn
 * prepares a private certificate folder, then shares one AcmeManager between the TLS certificate
 * selection and the plain HTTP server. That plain server answers HTTP-01 challenges for the domain
 * and redirects the other requests to HTTPS. The TLS server starts listening first and is shut
 * down again when the redirect server cannot listen.
 */
#include "standalone/https.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/url.h"
#include "httpd/tls.h"
#include "standalone/acme.h"

namespace vekplane::standalone {

namespace {

// An unset variable reads as the empty text.
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

// Accepts both IPv4 and IPv6 literals.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Creates `path` and its missing parents with mode 0700; `path` itself is
// made 0700 even when it exists.
Error MakePrivateDirs(const std::string& path) {
  // Builds each prefix up to a slash, e.g. "/s/app/certs" gives "", "/s", "/s/app" and
  // "/s/app/certs"; the empty prefix of an absolute path is skipped.
  std::string sofar;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    sofar = path.substr(0, next);
    // Parents that already exist keep their mode; only the final folder is forced to 0700 below.
    if (!sofar.empty() && ::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("mkdir " + sofar + ": " + std::strerror(errno));
    }
    pos = next + 1;
  }
  struct stat st {};
  // A prefix that exists as a file passes mkdir with EEXIST; this check catches the case where the
  // final path is not a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": not a directory");
  if (::chmod(path.c_str(), 0700) != 0) return Error("chmod " + path + ": " + std::strerror(errno));
  return Error();
}

// The host of a Host field without its port (and brackets), lower-cased.
std::string HostName(std::string_view host) {
  // Example: "[::1]:80" gives "::1" and "Example.com:8080" gives "example.com"; a bracket that is
  // never closed is returned whole.
  std::string h = base::ToLowerASCII(host);
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return end == std::string::npos ? h : h.substr(1, end - 1);
  }
  size_t colon = h.rfind(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// `host` with any port replaced by 443.
std::string HostOn443(std::string_view host) {
  // Example: "tv.example:80" becomes "tv.example:443" and "[::1]:80" becomes "[::1]:443"; "[::1]"
  // and "tv.example" stay as they are, since no port is added.
  std::string h(host);
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) return h.substr(0, colon) + ":443";
  return h;
}

}  // namespace

std::string HTTPSDomain(std::string_view public_url) {
  std::optional<base::URL> u = base::ParseURL(base::TrimSpace(public_url));
  if (!u) return "";
  std::string host = base::ToLowerASCII(u->Hostname());
  if (host.empty() || host == "localhost" || IsIPAddress(host)) return "";
  if (host.find('.') == std::string::npos) return "";
  return host;
}

httpd::Handler RedirectHandler(std::string domain, std::function<std::string(std::string_view)> key_authorization) {
  return [domain = base::ToLowerASCII(domain), key_authorization = std::move(key_authorization)](
             httpd::ResponseWriter& w, httpd::Request& r) {
    constexpr std::string_view kChallenge = "/.well-known/acme-challenge/";
    if (r.Path.starts_with(kChallenge)) {
      // Challenges are answered only for requests whose Host names the certificate domain; any
      // other host gets 403.
      if (HostName(r.Host) != domain) {
        w.WriteHeader(403);
        return;
      }
      // The token is the rest of the path after the challenge prefix; an empty answer from the
      // callback means an unknown token and gives 404.
      std::string answer = key_authorization(std::string_view(r.Path).substr(kChallenge.size()));
      if (answer.empty()) {
        w.WriteHeader(404);
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(answer);  // a peer that went away has nothing left to hear
      return;
    }
    // GET and HEAD are redirected with 302 to the same host on port 443; any other method gets 400
    // and "Use HTTPS".
    if (r.Method == "GET" || r.Method == "HEAD") {
      // A request without a Host falls back to the certificate domain.
      std::string host = r.Host.empty() ? domain : HostOn443(r.Host);
      std::string uri = r.RequestURI;
      // A target that does not start with "/", such as an absolute-form target, is rebuilt from
      // the raw or decoded path and the query.
      if (!uri.starts_with("/")) {
        uri = (r.RawPath.empty() ? r.Path : r.RawPath);
        if (!uri.starts_with("/")) uri = "/" + uri;
        if (!r.RawQuery.empty()) uri += "?" + r.RawQuery;
      }
      w.Header().Set("Location", "https://" + host + uri);
      w.WriteHeader(302);
      return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write("Use HTTPS");  // as above
  };
}

Result<HTTPSServers> StartHTTPS(const std::string& domain, const std::string& storage, httpd::Handler handler,
                                HTTPSErrorCallback on_error, httpd::InlineHandler inline_handler,
                                std::function<httpd::BodyLimits(const httpd::Request&)> body_limits) {
  // An empty ACME_DIRECTORY_URL leaves the AcmeOptions default in place, because StartHTTPSOn
  // copies the URL only when it is set.
  HTTPSListen where;
  where.directory_url = Env("ACME_DIRECTORY_URL");
  where.ca_file = Env("ACME_CA_FILE");
  return StartHTTPSOn(where, domain, storage, std::move(handler), std::move(on_error), std::move(inline_handler),
                      std::move(body_limits));
}

Result<HTTPSServers> StartHTTPSOn(const HTTPSListen& where, const std::string& domain, const std::string& storage,
                                  httpd::Handler handler, HTTPSErrorCallback on_error,
                                  httpd::InlineHandler inline_handler,
                                  std::function<httpd::BodyLimits(const httpd::Request&)> body_limits) {
  // Certificates live in storage/app/certs, which is made 0700.
  const std::string certs = base::JoinPath({storage, "app", "certs"});
  VEK_RETURN_IF_ERROR(MakePrivateDirs(certs));

  AcmeOptions ao;
  ao.domain = domain;
  ao.cache_dir = certs;
  if (!where.directory_url.empty()) ao.directory_url = where.directory_url;
  ao.ca_file = where.ca_file;
  ao.log = on_error;
  // Shared, because the TLS selector, the challenge callback and the returned HTTPSServers all
  // hold this manager.
  auto acme = std::make_shared<AcmeManager>(std::move(ao));

  httpd::TlsOptions to;
  // The name requested by the client during the TLS handshake selects the certificate.
  to.select = [acme](std::string_view name) { return acme->Select(name); };
  // Only HTTP/1.1 is spoken; HTTP-01 needs no TLS-ALPN answer.
  to.alpn = {"http/1.1"};
  VEK_TRY(std::shared_ptr<httpd::TlsContext> tls, httpd::MakeTlsContext(std::move(to)));

  // Skips an empty on_error, so the servers can log unconditionally.
  auto log = [on_error](std::string_view msg) {
    if (on_error) on_error(msg);
  };
  httpd::ServerOptions tls_opts;
  tls_opts.read_header_timeout = std::chrono::seconds(30);
  tls_opts.inline_handler = std::move(inline_handler);
  tls_opts.body_limits = std::move(body_limits);
  tls_opts.error_log = log;
  tls_opts.tls = tls;
  // Only the TLS server gets the application handler, the inline handler and the body limits.
  auto tls_srv = std::make_unique<httpd::Server>(tls_opts, std::move(handler));

  httpd::ServerOptions plain_opts;
  plain_opts.read_header_timeout = std::chrono::seconds(30);
  plain_opts.error_log = log;
  plain_opts.workers = 4;
  // The plain server runs with 4 workers and serves only challenges and redirects.
  auto redirect = std::make_unique<httpd::Server>(
      plain_opts, RedirectHandler(domain, [acme](std::string_view token) { return acme->KeyAuthorization(token); }));

  // The TLS listener starts first; if the redirect listener then fails, the TLS server is shut
  // down with no grace period and only the error is returned.
  if (Error e = tls_srv->Listen(where.tls_addr)) return e;
  if (Error e = redirect->Listen(where.redirect_addr)) {
    (void)tls_srv->Shutdown(std::chrono::milliseconds(0));
    return e;
  }
  return HTTPSServers{std::move(tls_srv), std::move(redirect), domain, std::move(acme)};
}

}  // namespace vekplane::standalone
