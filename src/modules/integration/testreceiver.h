#ifndef VEKPLANE_MODULES_INTEGRATION_TESTRECEIVER_H_
#define VEKPLANE_MODULES_INTEGRATION_TESTRECEIVER_H_

// Test helper (header-only; for *_test.cpp files): a webhook receiver on
// 127.0.0.1 that records every request (method, path, header, raw body),
// checks the "X-VEK-Signature" of each body with its own HMAC-SHA256 over
// the raw bytes when it knows the secret of the path, and answers by path:
//
//   /ok, /ok/<anything>     204
//   /status/<code>?len=N    <code> with N bytes of "e" (no Location)
//   /raw/<code>             <code> with bytes that are not UTF-8 and a NUL
//   /big                    200 with 100,000 bytes
//   /redirect/<code>        <code> to /sink
//   /sink                   200 "sunk"
//   /stall                  nothing until the gate opens (at most 15 s)
//   /slow-body              500, "partial" at once, then the gate, then " rest"
//   /redirect-stall         302 to /stall
//   /together?n=N           500 once N requests to it are in flight (at most 5 s)
//
// Handlers that wait do so on a gate that the destructor opens, so no test
// leaves one sleeping. Thread-safe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "httpd/test_server.h"

namespace vekplane::testreceiver {

struct Delivery {
  std::string method;
  std::string path;
  base::Header header;
  std::string body;
  // Whether the signature header matched the raw body under the path's
  // secret; false when no secret was set for the path.
  bool signature_ok = false;
};

class Receiver {
 public:
  Receiver() : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}
  ~Receiver() { Open(); }

  std::string URL(const std::string& path) const { return server_.URL() + path; }

  // The secret the receiver checks signatures of requests to `path` with.
  void SetSecret(const std::string& path, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mu_);
    secrets_[path] = secret;
  }

  std::vector<Delivery> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // "sha256=" + hex HMAC-SHA256, written apart from the code under test.
  static std::string Signature(const std::string& body, const std::string& secret) {
    return "sha256=" + base::HmacSha256Hex(secret, body);
  }

 private:
  void Hold(std::chrono::seconds most) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, most, [&] { return open_; });
  }

  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    Result<std::string> body = httpd::ReadAll(*r.Body, 1 << 20);
    Delivery d{r.Method, r.Path, r.Header, body.ok() ? *body : "<read error>", false};
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto secret = secrets_.find(r.Path);
      if (secret != secrets_.end()) {
        const std::string want = Signature(d.body, secret->second);
        const std::string got = r.Header.Get("X-VEK-Signature");
        d.signature_ok = base::ConstantTimeEqual(want, got);
      }
      seen_.push_back(d);
    }
    const std::string& p = r.Path;
    if (p == "/ok" || p.starts_with("/ok/")) {
      w.WriteHeader(204);
    } else if (p.starts_with("/status/")) {
      w.WriteHeader(std::stoi(p.substr(8)));
      const std::string len = r.Query().Get("len");
      if (!len.empty()) (void)w.Write(std::string(std::stoul(len), 'e'));
    } else if (p.starts_with("/raw/")) {
      w.WriteHeader(std::stoi(p.substr(5)));
      (void)w.Write(std::string("bad \xff\xfe\0 bytes", 13));
    } else if (p == "/big") {
      (void)w.Write(std::string(100000, 'b'));
    } else if (p.starts_with("/redirect/")) {
      w.Header().Set("Location", "/sink");
      w.WriteHeader(std::stoi(p.substr(10)));
    } else if (p == "/sink") {
      (void)w.Write("sunk");
    } else if (p == "/stall") {
      Hold(std::chrono::seconds(15));
      (void)w.Write("late");
    } else if (p == "/slow-body") {
      w.WriteHeader(500);
      (void)w.Write("partial");
      (void)w.Flush();
      Hold(std::chrono::seconds(15));
      (void)w.Write(" rest");
    } else if (p == "/redirect-stall") {
      w.Header().Set("Location", "/stall");
      w.WriteHeader(302);
    } else if (p == "/together") {
      const int n = std::stoi(r.Query().Get("n"));
      std::unique_lock<std::mutex> lock(mu_);
      ++together_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return together_ >= n; });
      lock.unlock();
      w.WriteHeader(500);
      (void)w.Write("busy");
    } else {
      w.WriteHeader(404);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;                           // guarded by mu_
  int together_ = 0;                            // guarded by mu_
  std::vector<Delivery> seen_;                  // guarded by mu_
  std::map<std::string, std::string> secrets_;  // guarded by mu_
  httpd::TestServer server_;
};

// A loopback port with nothing listening on it (bound once, then closed).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vekplane::testreceiver

#endif  // VEKPLANE_MODULES_INTEGRATION_TESTRECEIVER_H_
