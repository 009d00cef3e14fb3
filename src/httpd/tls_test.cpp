/*
 * Tests the TLS server end to end. Each test writes a self-signed certificate for localhost into a
 * fresh temporary directory, loads it, and starts a loopback Server whose handler sends 4 MiB over
 * TLS. Clients connect through pebble::Connect, which trusts the certificate as its root. The
 * tests check which server names complete a handshake and how a pending certificate is asked for
 * again until cert_wait runs out.
 */
#include "httpd/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "httpd/server.h"
#include "testing/pebble.h"
#include "testing/ok.h"

namespace vekplane::httpd {
namespace {

namespace pebble = vekplane::testing::pebble;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vek-tls-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed.
    dir_ = ::mkdtemp(tmpl.data());
    // Issued for localhost: the server answers the name "localhost".
    pebble::WriteSelfSigned(dir_ + "/c.pem", dir_ + "/k.pem");
    Result<std::shared_ptr<const TlsCertificate>> c = LoadTlsCertificate(Slurp(dir_ + "/c.pem"), Slurp(dir_ + "/k.pem"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cert_ = *c;
    // A self-signed certificate is its own root, so the client verifies against the same PEM.
    root_ = Slurp(dir_ + "/c.pem");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Checks use EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
  // returning void.
  std::unique_ptr<Server> Start(TlsSelector select, std::chrono::milliseconds wait) {
    TlsOptions to;
    to.select = std::move(select);
    to.alpn = {"http/1.1"};
    to.cert_wait = wait;
    Result<std::shared_ptr<TlsContext>> ctx = MakeTlsContext(std::move(to));
    EXPECT_TRUE(ctx.ok());
    ServerOptions o;
    o.tls = *ctx;
    o.io_threads = 2;
    auto srv = std::make_unique<Server>(o, [](ResponseWriter& w, Request& r) {
      // Larger than any socket buffer: the answer goes out in many partial
      // TLS writes.
      (void)w.Write(std::string(r.TLS ? 4 << 20 : 10, 'x'));
    });
    EXPECT_OK(srv->Listen("127.0.0.1:0"));
    return srv;
  }

  std::string dir_, root_;
  std::shared_ptr<const TlsCertificate> cert_;
};

TEST_F(TlsServerTest, ServesTheChosenCertificateOnly) {
  auto srv = Start(
      [this](std::string_view name) { return name == "localhost" ? TlsChoice{cert_, false} : TlsChoice{}; },
      std::chrono::seconds(1));
  pebble::Handshake h = pebble::Connect(srv->Port(), "localhost", root_);
  ASSERT_TRUE(h.ok);
  EXPECT_TRUE(h.verified);
  // The whole 4 MiB body must arrive intact, which checks that partial TLS writes resume
  // correctly.
  EXPECT_NE(h.body.find(std::string(4 << 20, 'x')), std::string::npos) << h.body.size();
  EXPECT_FALSE(pebble::Connect(srv->Port(), "elsewhere.example", root_).ok);
  // A client without a server name makes the selector ask with "", which gets no certificate here.
  EXPECT_FALSE(pebble::Connect(srv->Port(), "", root_).ok);
  EXPECT_OK(srv->Shutdown(std::chrono::seconds(2)));
}

TEST_F(TlsServerTest, APendingCertificateIsWaitedForWithinTheLimit) {
  // Pending the first two times it is asked: the handshake asks again
  // until it gets the certificate, well inside the limit.
  std::atomic<int> asked{0};
  auto srv = Start(
      [&](std::string_view) {
        if (++asked <= 2) return TlsChoice{nullptr, true};
        return TlsChoice{cert_, false};
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(pebble::Connect(srv->Port(), "localhost", root_).verified);
  // Exactly three asks: two pending answers, then the certificate.
  EXPECT_EQ(asked.load(), 3);

  // Never ready: the handshake fails once the wait is over.
  auto never = Start([](std::string_view) { return TlsChoice{nullptr, true}; }, std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pebble::Connect(never->Port(), "localhost", root_).ok);
  // The 10-second bound sits far above the 300 ms wait, so it only catches a handshake that waits
  // without limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vekplane::httpd
