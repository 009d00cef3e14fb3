/*
 * Tests the HTTPS pieces from the outside. HTTPSDomain is checked against a table of URLs, and
 * RedirectHandler is checked with raw HTTP/1.1 requests sent over loopback sockets to a test
 * server. StartHTTPSOn is checked for closing the TLS listener when the redirect port is taken,
 * and AcmeManager for holding off after a failed issuance. A full run against a local ACME test CA
 * covers issuance, SNI matching, file modes, renewal and a restart from the cached certificate.
 * Raw reads until the peer closes, so every request it sends asks for "Connection: close".
 */
#include "standalone/https.h"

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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>
#include <mutex>
#include <vector>

#include "httpc/client.h"
#include "httpc/curl_transport.h"
#include "httpd/test_server.h"
#include "standalone/acme.h"
#include "testing/pebble.h"
#include "testing/ok.h"

namespace vekplane::standalone {
namespace {

namespace fs = std::filesystem;
namespace pebble = vekplane::testing::pebble;
using pebble::CanBind;
using pebble::FreePort;

// Lower-casing, trimmed spaces and a kept trailing dot give a domain. IP literals, localhost in
// any case, single labels, text without a scheme and unparsable hosts give "".
TEST(HTTPSDomainTest, Table) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://TV.Example.COM:8443/some/path?x=1", "tv.example.com"},
      {"  http://relay.example.org  ", "relay.example.org"},
      {"http://tv.example.com.", "tv.example.com."},
      {"http://192.0.2.10:8080/", ""},
      {"http://[2001:db8::1]/", ""},
      {"http://[::ffff:192.0.2.1]:80", ""},
      {"http://localhost:1996", ""},
      {"http://LOCALHOST", ""},
      {"http://intranet/", ""},
      {"tv.example.com", ""},
      {"tv.example.com/path", ""},
      {"", ""},
      {"http://bad host.example/", ""},
      {"http://[::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTPSDomain(c.url), c.want) << c.url;
}

// One request written as given; the answer's bytes until the peer closes.
std::string Raw(int port, const std::string& request) {
  // The 5-second receive timeout ends the read loop if a server never closes. A failed connect
  // returns "", which fails the caller's starts_with check.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // read returns 0 when the peer closes and -1 when the timeout expires; either one ends the
  // answer.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(RedirectHandlerTest, Table) {
  // Only "tok-1" has a key authorisation; any other token maps to "", which the handler answers
  // with 404.
  httpd::TestServer srv(RedirectHandler("tv.example.com", [](std::string_view token) {
    return token == "tok-1" ? std::string("tok-1.thumb") : std::string();
  }));
  // The Host of a challenge matches case-insensitively and ignores ":80"; a different domain gets
  // 403. In the Location of a redirect, a Host with any port (even 80) gets ":443", while a Host
  // without a port gets none, as the IPv6 rows show. POST and PUT get 400 with "Use HTTPS".
  struct Case {
    std::string request;
    std::string status_line;
    std::string must_hold;  // in the answer
  } cases[] = {
      {"GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: tv.example.com\r\n", "HTTP/1.1 200", "\r\n\r\ntok-1.thumb"},
      {"GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: TV.example.com:80\r\n", "HTTP/1.1 200", "tok-1.thumb"},
      {"GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: other.example.com\r\n", "HTTP/1.1 403", ""},
      {"GET /.well-known/acme-challenge/nope HTTP/1.1\r\nHost: tv.example.com\r\n", "HTTP/1.1 404", ""},
      {"GET /live/a/index.m3u8?token=x&y=%20 HTTP/1.1\r\nHost: tv.example.com\r\n", "HTTP/1.1 302",
       "Location: https://tv.example.com/live/a/index.m3u8?token=x&y=%20\r\n"},
      {"HEAD / HTTP/1.1\r\nHost: tv.example.com:8080\r\n", "HTTP/1.1 302", "Location: https://tv.example.com:443/\r\n"},
      {"GET /x HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n", "HTTP/1.1 302", "Location: https://[2001:db8::1]:443/x\r\n"},
      {"GET /x HTTP/1.1\r\nHost: [2001:db8::1]\r\n", "HTTP/1.1 302", "Location: https://[2001:db8::1]/x\r\n"},
      {"POST /login HTTP/1.1\r\nHost: tv.example.com\r\nContent-Length: 0\r\n", "HTTP/1.1 400", "\r\n\r\nUse HTTPS"},
      {"PUT /x HTTP/1.1\r\nHost: tv.example.com\r\nContent-Length: 0\r\n", "HTTP/1.1 400", "Use HTTPS"},
  };
  for (const Case& c : cases) {
    // Without "Connection: close" the server would keep the socket open, and Raw would wait for
    // its 5-second timeout.
    std::string got = Raw(srv.Port(), c.request + "Connection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.request << "\n--\n" << got;
    EXPECT_NE(got.find(c.must_hold), std::string::npos) << c.request << "\n--\n" << got;
  }
}

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vek-https-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the returned pointer is the buffer of tmpl.
  return ::mkdtemp(tmpl.data());
}

// The body tells which listener answered, since r.TLS is set only on the TLS server.
httpd::Handler Hello() {
  return [](httpd::ResponseWriter& w, httpd::Request& r) {
    (void)w.Write(r.TLS ? "hello over tls" : "hello in the clear");
  };
}

// `taken` already holds the redirect address, so StartHTTPSOn must fail. CanBind then proves that
// the TLS port, opened first, was released rather than left listening.
TEST(StartHTTPSTest, RedirectPortTakenClosesTheTLSListener) {
  httpd::TestServer taken([](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(204); });
  int tls_port = FreePort();
  std::string dir = TempDir();
  HTTPSListen where{"127.0.0.1:" + std::to_string(tls_port), "127.0.0.1:" + std::to_string(taken.Port()),
                    "http://127.0.0.1:1/dir", ""};
  Result<HTTPSServers> s = StartHTTPSOn(where, "tv.example.com", dir, Hello(), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(CanBind(tls_port));
  // The certificate folder is private.
  struct stat st {};
  // The certs folder is created before the failure and keeps mode 0700 after it.
  ASSERT_EQ(::stat((dir + "/app/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);
}

// A CA that fails is not asked again by every handshake: the failure holds
// for a pause, during which handshakes fail at once.
TEST(AcmeManagerTest, AFailedIssuanceWaitsBeforeTheNextTry) {
  // Every request to this CA gets 500. `asked` counts requests, and `failures` counts log lines
  // from the manager.
  std::atomic<int> asked{0};
  httpd::TestServer ca([&](httpd::ResponseWriter& w, httpd::Request&) {
    ++asked;
    w.WriteHeader(500);
  });
  std::string dir = TempDir();
  std::atomic<int> failures{0};
  AcmeOptions o;
  o.domain = "TV.example.com";
  o.cache_dir = dir;
  o.directory_url = ca.URL() + "/dir";
  o.log = [&](std::string_view) { ++failures; };
  AcmeManager m(std::move(o));
  // Only the configured domain, matched case-insensitively against "TV.example.com", starts an
  // issuance; other names are not pending.
  EXPECT_FALSE(m.Select("other.example.com").pending);
  EXPECT_TRUE(m.Select("tv.example.com").pending);
  // Polls every 10 ms, for at most 30 seconds, until the background issuance has logged its
  // failure.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       failures.load() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(failures.load(), 1);
  // During the pause each Select returns neither pending nor a certificate, so handshakes fail
  // without reaching the CA again.
  for (int i = 0; i < 5; ++i) {
    httpd::TlsChoice c = m.Select("tv.example.com");
    EXPECT_FALSE(c.pending || c.certificate);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One request in all: the 500 ended the issuance, and none of the five Selects nor the 300 ms
  // wait led to another.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(failures.load(), 1);
  fs::remove_all(dir);
}

TEST(StartHTTPSTest, CertificateFromPebble) {
  if (!pebble::Installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps installs it)";
  const std::string domain = "relay.vekplane.test";
  std::string dir = TempDir();
  int tls_port = FreePort(), http_port = FreePort();
  pebble::Pebble ca;
  // Pebble validates HTTP challenges on http_port, which is also the redirect address, so the
  // port-80 handler answers them.
  ASSERT_TRUE(ca.Start(dir, http_port)) << "pebble did not start";

  HTTPSListen where{"127.0.0.1:" + std::to_string(tls_port), "127.0.0.1:" + std::to_string(http_port),
                    ca.DirectoryURL(), ca.ca_file};
  // on_error may run on server threads, so errors are guarded by mu; report joins them with the
  // CA's log for failure messages.
  std::vector<std::string> errors;
  std::mutex mu;
  auto on_error = [&](std::string_view e) {
    std::lock_guard<std::mutex> lock(mu);
    errors.emplace_back(e);
  };
  auto report = [&] {
    std::lock_guard<std::mutex> lock(mu);
    std::string out = ca.Log();
    for (const std::string& e : errors) out += e + "\n";
    return out;
  };
  std::string storage = dir + "/storage";
  Result<HTTPSServers> s = StartHTTPSOn(where, domain, storage, Hello(), on_error);
  ASSERT_TRUE(s.ok()) << s.error().Message();

  // The first handshake waits for the certificate.
  pebble::Handshake first = pebble::Connect(tls_port, domain, "");
  // With no roots given, Connect only completes the handshake and reads the body without verifying
  // the chain.
  ASSERT_TRUE(first.ok) << report();
  EXPECT_NE(first.body.find("hello over tls"), std::string::npos) << first.body;

  // The CA's root comes from its management URL, fetched through a client that trusts ca.ca_file;
  // that root then verifies the served chain.
  httpc::Client mgmt(std::make_shared<httpc::CurlTransport>(ca.ca_file));
  httpc::Request rootreq;
  rootreq.url = ca.RootsURL();
  Result<httpc::Response> root = mgmt.WithTimeout(std::chrono::seconds(10)).Do(rootreq);
  ASSERT_TRUE(root.ok() && root->status == 200);
  EXPECT_TRUE(pebble::Connect(tls_port, domain, root->body).verified);
  // The SNI name is matched case-insensitively.
  EXPECT_TRUE(pebble::Connect(tls_port, "RELAY.vekplane.test", root->body).ok);

  // Other names and no name get no certificate.
  EXPECT_FALSE(pebble::Connect(tls_port, "other.vekplane.test", root->body).ok);
  EXPECT_FALSE(pebble::Connect(tls_port, "", root->body).ok);

  // The files are private.
  for (const char* f : {"/account.key", "/relay.vekplane.test.key", "/relay.vekplane.test.crt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((storage + "/app/certs" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // A renewal is served without a restart.
  Error renewal = s->Acme->Renew();
  ASSERT_OK(renewal) << renewal.Message();
  pebble::Handshake renewed = pebble::Connect(tls_port, domain, root->body);
  EXPECT_TRUE(renewed.verified);
  EXPECT_NE(renewed.serial, first.serial);

  // With the CA gone, a restart serves the cached certificate.
  (void)s->TLS->Shutdown(std::chrono::seconds(2));
  (void)s->Redirect->Shutdown(std::chrono::seconds(2));
  // Assigning an error drops the old HTTPSServers, with its manager, before the CA stops and the
  // same ports are opened again.
  s = Error("stopped");
  ca.ca.Stop();
  Result<HTTPSServers> again = StartHTTPSOn(where, domain, storage, Hello(), on_error);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  pebble::Handshake cached = pebble::Connect(tls_port, domain, root->body);
  EXPECT_TRUE(cached.verified);
  // With the CA gone, the restart can only serve what is in storage, so the serial equals the
  // renewed one.
  EXPECT_EQ(cached.serial, renewed.serial);
  (void)again->TLS->Shutdown(std::chrono::seconds(2));
  (void)again->Redirect->Shutdown(std::chrono::seconds(2));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vekplane::standalone
