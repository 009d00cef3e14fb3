/*
 * Runs a local ACME test CA for one test: Pebble and its DNS helper as forked children, each in
 * its own process group and killed with it, on loopback ports drawn up front and with a freshly
 * written self-signed certificate. Pebble::Start writes the certificate and configuration into a
 * folder, starts the DNS server before the CA that points at it, and returns once both CA
 * listeners hold their ports. Connect then shakes hands with a server under test and reports what
 * it got.
 */
#ifndef VEKPLANE_TESTING_PEBBLE_H_
#define VEKPLANE_TESTING_PEBBLE_H_

// Pebble, the ACME test CA, with its mock DNS (every name is 127.0.0.1), on
// loopback ports of its own for one test; and a TLS client that reports what
// a handshake got. Pebble's HTTPS certificate is made here at run time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ports.h"

namespace vekplane::testing::pebble {

// Pebble is told its ports in its configuration.
inline int FreePort() { return vekplane::testing::PickPort(); }

// True when a loopback listener could take `port` right now; the probe socket is closed at once,
// so false means something else holds the port.
inline bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Child {
  pid_t pid = -1;
  // In the child: a new process group (so Stop's signal to -pid reaches anything the program
  // forks), stdout and stderr into `log`, and `env` added to the inherited environment; 127 is the
  // exit status when execv returns.
  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // Kills the whole group and reaps the child; resetting pid makes a second call, such as the
  // destructor's after an explicit Stop, do nothing.
  void Stop() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { Stop(); }
};

// Polls until the port can no longer be bound, that is until the started program listens: 100
// tries 100 ms apart, so about 10 s before giving up.
inline bool WaitListening(int port) {
  for (int i = 0; i < 100; ++i) {
    if (!CanBind(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A self-signed certificate for 127.0.0.1 and localhost, for pebble's HTTPS.
inline void WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version value 2 is X.509 v3, which the subjectAltName extension added below requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour before now to one day after; a start in the past means a check made at
  // once already falls inside the window.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

struct Handshake {
  bool ok = false;
  std::string serial;  // of the leaf, in hex
  bool verified = false;
  std::string body;  // of a GET / over the connection
};

// A TLS handshake with `sni` to 127.0.0.1:port; the chain is checked
// against `root_pem` and the domain, then one request is made.
inline Handshake Connect(int port, const std::string& sni, const std::string& root_pem) {
  Handshake h;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Verification is off during the handshake so that an untrusted chain still completes and
  // reports ok; the chain is judged by hand below and reported in verified.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const unsigned char alpn[] = "\x02h2\x08http/1.1";
  // sizeof counts the literal's closing NUL, which is not part of the protocol list.
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_set_fd(ssl, fd);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (SSL_connect(ssl) == 1) {
      h.ok = true;
      const unsigned char* proto = nullptr;
      unsigned int plen = 0;
      SSL_get0_alpn_selected(ssl, &proto, &plen);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), plen), "http/1.1");
      EXPECT_GE(SSL_version(ssl), TLS1_2_VERSION);
      X509* leaf = SSL_get1_peer_certificate(ssl);
      BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(leaf), nullptr);
      char* hex = BN_bn2hex(bn);
      h.serial = hex;
      OPENSSL_free(hex);
      BN_free(bn);
      X509_STORE* store = X509_STORE_new();
      BIO* b = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
      X509* root = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      if (root != nullptr) X509_STORE_add_cert(store, root);
      X509_STORE_CTX* vctx = X509_STORE_CTX_new();
      // The chain is checked against a store holding only root_pem, with the peer's sent
      // certificates as untrusted helpers, and the leaf must also match the SNI name.
      X509_STORE_CTX_init(vctx, store, leaf, SSL_get_peer_cert_chain(ssl));
      h.verified = root != nullptr && X509_verify_cert(vctx) == 1 &&
                   X509_check_host(leaf, sni.c_str(), sni.size(), 0, nullptr) == 1;
      X509_STORE_CTX_free(vctx);
      X509_free(root);
      X509_STORE_free(store);
      X509_free(leaf);
      // Connection: close makes the server end the stream, which is what stops the read loop.
      std::string req = "GET / HTTP/1.1\r\nHost: " + sni + "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) h.body.append(buf, static_cast<size_t>(n));
    }
  }
  // Drops errors OpenSSL queued on this thread so they do not surface in later OpenSSL calls.
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return h;
}

inline bool Installed() {
  return ::access("/usr/bin/pebble", X_OK) == 0 && ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

// Pebble and its DNS, started in `dir`, validating HTTP-01 on `http_port`.
struct Pebble {
  // Each Pebble draws its four ports when constructed; Start draws one more for the tlsPort
  // setting.
  int acme_port = FreePort(), mgmt_port = FreePort(), dns_port = FreePort(), dns_mgmt = FreePort();
  std::string dir, ca_file;
  Child dns, ca;

  // `in` must exist and be writable; `http_port` is where the CA connects to validate HTTP-01
  // challenges. False if either CA listener is not up within about 10 s.
  bool Start(const std::string& in, int http_port) {
    dir = in;
    ca_file = dir + "/pebble.crt";
    WriteSelfSigned(ca_file, dir + "/pebble.key");
    {
      std::ofstream cfg(dir + "/pebble.json");
      cfg << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port << R"(","managementListenAddress":"127.0.0.1:)"
          << mgmt_port << R"(","certificate":")" << ca_file << R"(","privateKey":")" << dir
          << R"(/pebble.key","httpPort":)" << http_port << R"(,"tlsPort":)" << FreePort()
          << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    }
    dns.Start({"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "",
               "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dns_mgmt),
               "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
              {}, dir + "/dns.log");
    // Nonces are refused now and then, which a client must ride out.
    ca.Start({"/usr/bin/pebble", "-config", dir + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dns_port)},
             {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=20"}, dir + "/pebble.log");
    return WaitListening(acme_port) && WaitListening(mgmt_port);
  }
  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(acme_port) + "/dir"; }
  std::string RootsURL() const { return "https://127.0.0.1:" + std::to_string(mgmt_port) + "/roots/0"; }
  std::string Log() const {
    std::ifstream l(dir + "/pebble.log");
    std::stringstream ss;
    ss << l.rdbuf();
    return ss.str();
  }
};

}  // namespace vekplane::testing::pebble

#endif  // VEKPLANE_TESTING_PEBBLE_H_
