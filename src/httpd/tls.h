#ifndef VEKPLANE_HTTPD_TLS_H_
#define VEKPLANE_HTTPD_TLS_H_

// TLS for Server: a TlsContext set in ServerOptions::tls makes every
// accepted connection a TLS one (TLS 1.2 at least). The certificate of each
// handshake is chosen by the server name the client asks for (SNI): the
// selector answers with a certificate, with "not yet" (the handshake waits,
// without holding the I/O thread, and asks again a little later, up to
// TlsOptions::cert_wait), or with none (the handshake fails; a handshake
// without a server name asks the selector with ""). The selector runs on an
// I/O thread and must not block.
//
// OpenSSL stays inside tls.cpp and the connection (connection.cpp); this
// header names none of it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vekplane::httpd {

// A parsed certificate chain (leaf first) with its private key.
struct TlsCertificate;

// Reads a PEM chain (leaf first) and a PEM private key that belongs to it.
Result<std::shared_ptr<const TlsCertificate>> LoadTlsCertificate(std::string_view chain_pem,
                                                                 std::string_view key_pem);

struct TlsChoice {
  std::shared_ptr<const TlsCertificate> certificate;  // used when set
  bool pending = false;                               // no certificate yet: ask again
};

using TlsSelector = std::function<TlsChoice(std::string_view server_name)>;

struct TlsOptions {
  TlsSelector select;
  // Application protocols accepted by ALPN, in order of preference; a client
  // offering none of them gets no ALPN answer.
  std::vector<std::string> alpn;
  // How long a handshake waits for a pending certificate before it fails.
  std::chrono::milliseconds cert_wait{std::chrono::seconds(20)};
};

struct TlsContext;

Result<std::shared_ptr<TlsContext>> MakeTlsContext(TlsOptions options);

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_TLS_H_
