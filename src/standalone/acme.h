#ifndef VEKPLANE_STANDALONE_ACME_H_
#define VEKPLANE_STANDALONE_ACME_H_

// AcmeManager obtains and renews the certificate of one domain from an ACME
// certificate authority (RFC 8555), answering the CA's HTTP-01 challenges
// through KeyAuthorization (served on port 80). The account key (ES256) and
// the certificate's P-256 key and chain live as PEM files (mode 0600) in the
// certificate folder, so a restart serves the cached certificate without
// asking the CA again.
//
// Issuance runs on a thread of the manager's own, never on the caller's:
// Select (called by TLS handshakes on the server's I/O threads) only looks
// at what is there and wakes that thread. The first handshake for the
// domain starts the issuance; a failed one is tried again only after a
// pause that starts at a minute and doubles up to six hours, so that failing
// handshakes do not run the CA's limits on failed validations. The thread
// also renews ahead of expiry: when less than 30 days, or less than a third
// of the certificate's lifetime, remain.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "httpc/client.h"
#include "httpd/tls.h"

namespace vekplane::standalone {

// Let's Encrypt's production directory.
inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// What the client reads of the CA's answers. Each reader refuses a body that
// is not a JSON object of the expected shape.
struct AcmeDirectory {
  std::string new_nonce, new_account, new_order;
};
struct AcmeOrder {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once the order is valid
};
struct AcmeChallenge {
  std::string type, url, token, status;
};
struct AcmeAuthorization {
  std::string status;
  std::vector<AcmeChallenge> challenges;
};
struct AcmeProblem {
  std::string type, detail;
};
Result<AcmeDirectory> ReadAcmeDirectory(std::string_view body);
Result<AcmeOrder> ReadAcmeOrder(std::string_view body);
Result<AcmeAuthorization> ReadAcmeAuthorization(std::string_view body);
// None when the body is not a problem document.
std::optional<AcmeProblem> ReadAcmeProblem(std::string_view body);

struct AcmeOptions {
  std::string domain;
  std::string cache_dir;  // the certificate folder, which must exist
  std::string directory_url{kLetsEncryptDirectory};
  // PEM roots trusted for the CA's own HTTPS; empty: the system's roots.
  std::string ca_file;
  // Where failures of the background work are reported; may be empty.
  std::function<void(std::string_view)> log;
};

class AcmeManager {
 public:
  explicit AcmeManager(AcmeOptions options);
  ~AcmeManager();  // stops the thread (an issuance in progress is waited for)
  AcmeManager(const AcmeManager&) = delete;
  AcmeManager& operator=(const AcmeManager&) = delete;

  // The certificate for `server_name`: the one domain only (case-insensitive),
  // "pending" while the first issuance runs, none for other names, and none
  // after a failure until its pause has passed. Never blocks.
  httpd::TlsChoice Select(std::string_view server_name);
  // The key authorisation of a challenge token; "" when unknown.
  std::string KeyAuthorization(std::string_view token);
  // Obtains a new certificate now, on the caller's thread, and serves it
  // from then on.
  Error Renew();

 private:
  struct Cert {
    std::shared_ptr<const httpd::TlsCertificate> tls;
    std::chrono::system_clock::time_point not_before, not_after;
  };
  void Run();
  bool NeedsRenewal(const Cert& c, std::chrono::system_clock::time_point now) const;
  Result<Cert> LoadCached();
  Error Issue();

  AcmeOptions options_;
  httpc::Client client_;
  std::mutex issue_mu_;  // one issuance at a time

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Cert> cert_;                        // guarded by mu_
  std::map<std::string, std::string, std::less<>> tokens_;  // guarded by mu_
  bool wanted_ = false;    // a handshake asked and no certificate is there
  bool issuing_ = false;   // the thread is obtaining one
  bool stopping_ = false;
  std::chrono::steady_clock::time_point retry_at_{};  // after a failure
  std::chrono::seconds pause_{0};                      // the next failure's pause
  std::thread thread_;
};

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_ACME_H_
