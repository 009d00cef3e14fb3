/*
 * Builds the OpenSSL pieces the connection code uses. LoadTlsCertificate turns PEM text into a
 * TlsCertificate that owns its leaf, key and chain. MakeTlsContext creates a server SSL_CTX (TLS
 * 1.2 at least), encodes the ALPN list into wire form and registers OnCertificate and OnALPN with
 * the TlsContext itself as their argument. During each handshake OpenSSL calls OnCertificate to
 * ask the selector for a certificate by server name, and OnALPN to match the client's protocols.
 * The callbacks keep a raw pointer to the TlsContext, so it must outlive every connection made
 * from its ctx.
 */
#include "httpd/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "httpd/tls_internal.h"

namespace vekplane::httpd {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest of this thread's queue, so a later
// call does not report errors left over from this one.
std::string LastSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Picks the certificate once the client's hello (and its server name) is in.
int OnCertificate(SSL* ssl, void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A context without a selector acts like one that answers with no certificate, so the handshake
  // fails.
  TlsChoice choice = ctx->options.select ? ctx->options.select(name == nullptr ? "" : name) : TlsChoice{};
  if (choice.certificate) {
    const TlsCertificate& c = *choice.certificate;
    // The last argument 1 replaces any certificate already set on this connection; chain supplies
    // the certificates after the leaf.
    return SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) == 1 ? 1 : 0;
  }
  // -1 suspends the handshake (SSL_ERROR_WANT_X509_LOOKUP); 0 fails it.
  return choice.pending ? -1 : 0;
}

int OnALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  unsigned char* chosen = nullptr;
  // The server's list is walked first, so its order of preference wins: a client offering h2 and
  // http/1.1 against "\x08http/1.1" gets http/1.1.
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ctx->alpn_wire.data()),
                            static_cast<unsigned int>(ctx->alpn_wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // The handshake goes on without an ALPN answer instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsCertificate::~TlsCertificate() {
  X509_free(leaf);
  EVP_PKEY_free(key);
  sk_X509_pop_free(chain, X509_free);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx); }

Result<std::shared_ptr<const TlsCertificate>> LoadTlsCertificate(std::string_view chain_pem,
                                                                 std::string_view key_pem) {
  // The object exists before parsing starts, so its destructor frees whatever was read on every
  // early return.
  auto cert = std::make_shared<TlsCertificate>();
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  cert->leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  cert->chain = sk_X509_new_null();
  // Every PEM block after the first becomes part of the chain, until the first block that does not
  // read.
  while (cert->leaf != nullptr) {
    X509* next = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    sk_X509_push(cert->chain, next);
  }
  BIO_free(b);
  // Reading past the last block leaves an end-of-data error queued; clearing it keeps that error
  // out of a later LastSSLError.
  ERR_clear_error();
  if (cert->leaf == nullptr) return Error("tls: no certificate in the chain");
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  cert->key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (cert->key == nullptr) return Error("tls: unreadable private key: " + LastSSLError());
  if (X509_check_private_key(cert->leaf, cert->key) != 1) {
    return Error("tls: the private key does not belong to the certificate");
  }
  return std::shared_ptr<const TlsCertificate>(std::move(cert));
}

Result<std::shared_ptr<TlsContext>> MakeTlsContext(TlsOptions options) {
  auto t = std::make_shared<TlsContext>();
  t->ctx = SSL_CTX_new(TLS_server_method());
  if (t->ctx == nullptr) return Error("tls: " + LastSSLError());
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(t->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Writes may stop halfway when the socket is full and go on later from
  // another copy of the same bytes.
  SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  for (const std::string& p : options.alpn) {
    // The wire form gives each name a single length byte, so names must be 1 to 255 bytes;
    // "http/1.1" becomes the byte 8 followed by its eight characters.
    if (p.empty() || p.size() > 255) return Error("tls: bad application protocol name");
    t->alpn_wire.push_back(static_cast<char>(p.size()));
    t->alpn_wire += p;
  }
  // Moved only after the loop, because the loop reads options.alpn.
  t->options = std::move(options);
  SSL_CTX_set_cert_cb(t->ctx, &OnCertificate, t.get());
  // With no protocols configured, no ALPN callback is set and clients get no ALPN answer.
  if (!t->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(t->ctx, &OnALPN, t.get());
  return t;
}

}  // namespace vekplane::httpd
