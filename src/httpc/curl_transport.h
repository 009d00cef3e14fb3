#ifndef VEKPLANE_HTTPC_CURL_TRANSPORT_H_
#define VEKPLANE_HTTPC_CURL_TRANSPORT_H_

// CurlTransport is the system's Transport over libcurl. Every exchange:
//   - speaks http and https only (on the request and on any redirect libcurl
//     might be asked to take), and never follows a redirect itself;
//   - verifies the peer's certificate and host name;
//   - never prints verbose output (URLs can carry tokens), keeps no cookies,
//     installs no signal handlers;
//   - sends no "Expect: 100-continue", so large bodies go out at once, and
//     none of libcurl's default Accept or form Content-Type fields;
//   - sends the URL's path as given (no dot-segment folding);
//   - never goes through a proxy for localhost and loopback addresses;
//   - gives up connecting after 30 s even without a deadline;
//   - ends at its next progress check (at most about a second) once
//     CancelAll has been called.
// Easy handles are kept in a small pool so that connections are reused.
//
// Thread-safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpc/transport.h"

namespace vekplane::httpc {

class CurlTransport : public Transport {
 public:
  CurlTransport();
  // Trusts only the PEM certificates in `ca_file` instead of the system's
  // roots (empty: the system's roots).
  explicit CurlTransport(std::string ca_file);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Request& request, const RoundTripOptions& options) override;
  void CancelAll() override;

 private:
  void* Acquire();
  void Release(void* handle);

  std::string ca_file_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<void*> idle_;  // guarded by mu_: easy handles with their connection caches
};

// The process's shared CurlTransport.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace vekplane::httpc

#endif  // VEKPLANE_HTTPC_CURL_TRANSPORT_H_
