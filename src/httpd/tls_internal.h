#ifndef VEKPLANE_HTTPD_TLS_INTERNAL_H_
#define VEKPLANE_HTTPD_TLS_INTERNAL_H_

// What the connection (connection.cpp) needs of tls.cpp; OpenSSL types, so
// internal to httpd.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "httpd/tls.h"

namespace vekplane::httpd {

struct TlsCertificate {
  TlsCertificate() = default;
  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the leaf
};

struct TlsContext {
  TlsContext() = default;
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* ctx = nullptr;
  TlsOptions options;
  std::string alpn_wire;  // options.alpn in ALPN's wire form
};

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_TLS_INTERNAL_H_
