#ifndef VEKPLANE_STANDALONE_HTTPS_H_
#define VEKPLANE_STANDALONE_HTTPS_H_

// HTTPS for the standalone server: a TLS server on port 443 whose one
// certificate (for the domain of the public URL) comes from an ACME CA, and
// a plain server on port 80 that answers the CA's challenges and sends
// browsers to HTTPS.
//
// The CA is ACME_DIRECTORY_URL (Let's Encrypt's production directory when
// unset); ACME_CA_FILE, when set, names the PEM roots trusted for the CA's
// own HTTPS instead of the system's.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpd/server.h"

namespace vekplane::standalone {

class AcmeManager;

// The lower-cased domain that `public_url` names, or "" when it names none
// (no URL, no host, localhost, an IP address, a single label).
std::string HTTPSDomain(std::string_view public_url);

struct HTTPSServers {
  std::unique_ptr<httpd::Server> TLS;       // port 443
  std::unique_ptr<httpd::Server> Redirect;  // port 80
  std::string Domain;
  std::shared_ptr<AcmeManager> Acme;
};

// The port-80 handler: challenges of `domain` answered from `key_authorization`
// (token → key authorisation, "" when unknown), other GET and HEAD requests
// sent to https, anything else refused.
httpd::Handler RedirectHandler(std::string domain, std::function<std::string(std::string_view)> key_authorization);

using HTTPSErrorCallback = std::function<void(std::string_view)>;

// Opens ":443" and ":80" and serves `handler` (with `inline_handler`, when
// set, as its fast path) over TLS on the first and RedirectHandler on the
// second, the certificate folder being storage/app/certs. Nothing keeps
// running after an error.
Result<HTTPSServers> StartHTTPS(const std::string& domain, const std::string& storage, httpd::Handler handler,
                                HTTPSErrorCallback on_error, httpd::InlineHandler inline_handler = {},
                                std::function<httpd::BodyLimits(const httpd::Request&)> body_limits = {});

// StartHTTPS on the given addresses and CA.
struct HTTPSListen {
  std::string tls_addr = ":443";
  std::string redirect_addr = ":80";
  std::string directory_url;  // empty: Let's Encrypt's production directory
  std::string ca_file;        // empty: the system's roots
};
Result<HTTPSServers> StartHTTPSOn(const HTTPSListen& where, const std::string& domain, const std::string& storage,
                                  httpd::Handler handler, HTTPSErrorCallback on_error,
                                  httpd::InlineHandler inline_handler = {},
                                  std::function<httpd::BodyLimits(const httpd::Request&)> body_limits = {});

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_HTTPS_H_
