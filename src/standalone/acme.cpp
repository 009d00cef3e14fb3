/*
 * Obtains and renews a TLS certificate for one domain from an ACME certificate authority, answers
 * http-01 challenges, and caches the account key, the certificate chain and its key as files. The
 * file-local helpers encode base64url, make P-256 keys, sign JWS with ES256, build the certificate
 * request and parse the CA's JSON answers into small structs. A Session object holds one
 * conversation with the CA: it reads the directory, registers the account to learn its kid, then
 * signs every POST with a fresh replay nonce. AcmeManager starts a background thread that waits on
 * a condition variable and calls Issue when Select asks for a missing certificate or the cached
 * one is due for renewal. Issue publishes key authorizations under mu_ for KeyAuthorization to
 * serve and finally swaps the new certificate into cert_.
 */
#include "standalone/acme.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "httpc/curl_transport.h"
#include "httpd/tls_internal.h"

namespace vekplane::standalone {

namespace json = boost::json;
using sysclock = std::chrono::system_clock;

namespace {

// Authorization polling and order polling each stop after 60 rounds, so a stalled CA ends an
// attempt after about a minute of polling.
constexpr int kMaxPolls = 60;  // a second apart
// Caps each answer body read from the CA at one mebibyte (1 << 20 bytes).
constexpr size_t kMaxAnswer = 1 << 20;
// Run wakes at least this often to check whether the certificate needs renewal.
constexpr std::chrono::hours kCheckEvery{12};
// The pause after a failed issue starts here and doubles up to kLongestPause: 60 s, 120 s, 240 s
// and so on, capped at 6 h.
constexpr std::chrono::seconds kFirstPause{60};
constexpr std::chrono::hours kLongestPause{6};

std::string SSLError(std::string_view what) {
  // Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later call does
  // not report a stale error.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Encodes without "=" padding, as JWS requires: three bytes give four characters, a trailing
// single byte two and a trailing pair three, so two bytes yield three characters.
std::string Base64URL(std::string_view data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (data.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Result<PKey> NewP256() {
  // EVP_EC_gen gives null on failure, which becomes an error carrying OpenSSL's message.
  PKey k(EVP_EC_gen("P-256"));
  if (!k) return Error(SSLError("acme: key generation"));
  return k;
}

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The key is written unencrypted, with no cipher and no passphrase; callers that store it use
  // WriteSecretFile with mode 0600.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

Result<PKey> ReadKeyPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!k) return Error(SSLError("acme: unreadable key"));
  // Only the key type is checked here; the account key must be EC for the ES256 signing done
  // later.
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return Error("acme: the key is not a P-256 key");
  return k;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as empty text, which callers treat as absent.
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `data` to `path` with mode 0600 through a temporary file, so that
// a reader finds the old file or the whole new one.
Error WriteSecretFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary path is a symbolic link, and O_TRUNC drops
  // what an interrupted earlier write left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("acme: writing " + path + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A write interrupted by a signal is retried; any other failure, or a write of zero bytes,
    // removes the temporary file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("acme: writing " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // fsync comes before rename so the new contents reach the disk before the name points at them.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("acme: writing " + path + ": " + std::strerror(e));
  }
  // rename replaces the target in one step, so readers see either the old file or the complete new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("acme: writing " + path + ": " + std::strerror(e));
  }
  return Error();
}

// Reads one coordinate of the public point and left-pads it to 32 bytes, the fixed width a P-256
// JWK needs; a coordinate with leading zero bytes would otherwise come out shorter.
std::string CoordinateB64(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, param, &bn);
  unsigned char buf[32] = {0};
  if (bn != nullptr) BN_bn2binpad(bn, buf, 32);
  BN_free(bn);
  return Base64URL(std::string_view(reinterpret_cast<char*>(buf), 32));
}

// The JWK in the member order of its thumbprint (RFC 7638).
std::string JWK(EVP_PKEY* k) {
  // Written by hand with no spaces and the members in lexicographic order, so its SHA-256 is the
  // account thumbprint used in key authorizations.
  return R"({"crv":"P-256","kty":"EC","x":")" + CoordinateB64(k, OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" +
         CoordinateB64(k, OSSL_PKEY_PARAM_EC_PUB_Y) + R"("})";
}

// ES256: the raw r || s form of JWS, not DER.
Result<std::string> SignES256(EVP_PKEY* k, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The first EVP_DigestSign call, with a null buffer, only reports the largest signature length;
  // the second one signs, and len shrinks to the real DER length.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Error(SSLError("acme: signing"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The DER sequence of r and s is parsed and each integer is padded to 32 bytes, giving the
  // 64-byte form JWS expects.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Error(SSLError("acme: signing"));
  unsigned char raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), 64);
}

// A host name fit for a certificate request: letters, digits, "-" and ".".
bool PlainDomain(std::string_view d) {
  // 253 is the longest DNS name; upper-case letters are rejected, which is why the constructor
  // lowercases the domain.
  if (d.empty() || d.size() > 253) return false;
  for (char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

Result<std::string> CSR(EVP_PKEY* k, const std::string& domain) {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domain.c_str()), -1,
                             -1, 0);
  // The domain goes into a subjectAltName DNS entry as well as the CN, and the extension is
  // attached to the request.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size()));
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(sans, gn);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans);
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  GENERAL_NAMES_free(sans);
  X509_REQ_set_pubkey(req, k);
  bool ok = X509_REQ_sign(req, k, EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  // i2d_X509_REQ allocates der when given a null pointer; a failed signature skips encoding and
  // reports the OpenSSL error.
  int n = ok ? i2d_X509_REQ(req, &der) : -1;
  X509_REQ_free(req);
  if (n <= 0) return Error(SSLError("acme: certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

sysclock::time_point FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  // A null or unreadable time maps to the clock's epoch, and timegm reads the broken-down time as
  // UTC; an epoch not_after makes a certificate count as expired.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return sysclock::time_point{};
  return sysclock::from_time_t(timegm(&tm));
}

// ---- reading the CA's answers ----

Result<json::object> Object(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error("acme: malformed answer: " + ec.message());
  if (!v.is_object()) return Error("acme: the answer is not an object");
  return std::move(v.as_object());
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A missing key or a value that is not a string reads as empty text, which the readers below
  // treat as absent.
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// Only the scheme is checked, and both https and http pass.
bool HTTPURL(std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); }

}  // namespace

Result<AcmeDirectory> ReadAcmeDirectory(std::string_view body) {
  VEK_TRY(json::object o, Object(body));
  AcmeDirectory d{Str(o, "newNonce"), Str(o, "newAccount"), Str(o, "newOrder")};
  if (!HTTPURL(d.new_nonce) || !HTTPURL(d.new_account) || !HTTPURL(d.new_order)) {
    return Error("acme: the directory lacks newNonce, newAccount or newOrder");
  }
  return d;
}

Result<AcmeOrder> ReadAcmeOrder(std::string_view body) {
  VEK_TRY(json::object o, Object(body));
  AcmeOrder order;
  order.status = Str(o, "status");
  order.finalize = Str(o, "finalize");
  order.certificate = Str(o, "certificate");
  // A missing authorizations array leaves the list empty, but any element that is not an http(s)
  // URL fails the whole order.
  if (auto it = o.find("authorizations"); it != o.end() && it->value().is_array()) {
    for (const json::value& a : it->value().as_array()) {
      if (!a.is_string() || !HTTPURL(a.as_string())) return Error("acme: an authorization is not a URL");
      order.authorizations.emplace_back(a.as_string());
    }
  }
  if (order.status.empty() || !HTTPURL(order.finalize)) return Error("acme: the order lacks status or finalize");
  if (!order.certificate.empty() && !HTTPURL(order.certificate)) return Error("acme: the certificate is not a URL");
  return order;
}

Result<AcmeAuthorization> ReadAcmeAuthorization(std::string_view body) {
  VEK_TRY(json::object o, Object(body));
  AcmeAuthorization a;
  a.status = Str(o, "status");
  if (a.status.empty()) return Error("acme: the authorization lacks its status");
  if (auto it = o.find("challenges"); it != o.end() && it->value().is_array()) {
    for (const json::value& c : it->value().as_array()) {
      if (!c.is_object()) return Error("acme: a challenge is not an object");
      const json::object& co = c.as_object();
      // Challenges keep their fields even when they are empty; Issue checks the one it picks.
      a.challenges.push_back({Str(co, "type"), Str(co, "url"), Str(co, "token"), Str(co, "status")});
    }
  }
  return a;
}

std::optional<AcmeProblem> ReadAcmeProblem(std::string_view body) {
  Result<json::object> o = Object(body);
  if (!o.ok()) return std::nullopt;
  AcmeProblem p{Str(*o, "type"), Str(*o, "detail")};
  // A body without a type is not a problem document and gives none.
  if (p.type.empty()) return std::nullopt;
  return p;
}

// ---- one session with the CA ----

namespace {

class Session {
 public:
  // The client is copied and the account key is borrowed, so the key must outlive the Session.
  Session(const httpc::Client& client, EVP_PKEY* account) : client_(client), account_(account) {}

  // The directory supplies the nonce, account and order URLs that every later step uses, so it
  // must be read first.
  Error Open(const std::string& directory_url) {
    httpc::Request req;
    req.url = directory_url;
    VEK_TRY(httpc::Response r, client_.Do(req, {.max_body = kMaxAnswer}));
    if (r.status != 200) return Error("acme: directory answered " + std::to_string(r.status));
    VEK_TRY(dir_, ReadAcmeDirectory(r.body));
    return Error();
  }

  Error Register() {
    VEK_TRY(httpc::Response r, Post(dir_.new_account, R"({"termsOfServiceAgreed":true})", true));
    if (r.status != 200 && r.status != 201) return Problem("account", r);
    // The Location header of the account answer is the kid that later requests name in place of
    // the full JWK.
    kid_ = std::string(r.headers.Get("Location"));
    if (kid_.empty()) return Error("acme: the account has no URL");
    return Error();
  }

  // POST with a JWS of `payload` (null: POST-as-GET), the nonce renewed and
  // the request sent again when the CA calls it bad.
  Result<httpc::Response> Post(const std::string& url, const std::optional<std::string>& payload, bool jwk = false) {
    // The nonce is cleared before sending, so no nonce is signed twice; the answer's Replay-Nonce
    // then supplies the next one.
    for (int attempt = 0;; ++attempt) {
      if (nonce_.empty()) VEK_RETURN_IF_ERROR(FetchNonce());
      std::string prot = R"({"alg":"ES256",)";
      // Only account creation embeds the public key as jwk; later requests name the account by
      // kid, which Register must have set.
      prot += jwk ? R"("jwk":)" + JWK(account_) : R"("kid":)" + json::serialize(json::value(kid_));
      prot += R"(,"nonce":)" + json::serialize(json::value(nonce_)) + R"(,"url":)" + json::serialize(json::value(url)) + "}";
      nonce_.clear();
      std::string p64 = Base64URL(prot);
      // POST-as-GET signs an empty payload, unlike the payload "{}" that accepts a challenge.
      std::string b64 = payload ? Base64URL(*payload) : std::string();
      VEK_TRY(std::string sig, SignES256(account_, p64 + "." + b64));
      httpc::Request req;
      req.method = "POST";
      req.url = url;
      req.headers.Set("Content-Type", "application/jose+json");
      req.body = R"({"protected":")" + p64 + R"(","payload":")" + b64 + R"(","signature":")" + Base64URL(sig) + R"("})";
      VEK_TRY(httpc::Response r, client_.Do(req, {.max_body = kMaxAnswer}));
      if (r.truncated()) return Error("acme: answer cut short: " + r.cut_reason);
      nonce_ = std::string(r.headers.Get("Replay-Nonce"));
      // A badNonce problem is sent again with the nonce that came with the error; retries happen
      // only for attempts 0 to 3, so at most five sends, and the fifth answer is returned as it
      // is.
      if (r.status == 400 && attempt < 4) {
        std::optional<AcmeProblem> p = ReadAcmeProblem(r.body);
        if (p && p->type == "urn:ietf:params:acme:error:badNonce") continue;
      }
      return r;
    }
  }

  const AcmeDirectory& dir() const { return dir_; }

  static Error Problem(std::string_view what, const httpc::Response& r) {
    std::optional<AcmeProblem> p = ReadAcmeProblem(r.body);
    std::string text = "acme: " + std::string(what) + ": status " + std::to_string(r.status);
    if (p) text += ": " + p->type + (p->detail.empty() ? "" : " (" + p->detail + ")");
    return Error(text);
  }

 private:
  Error FetchNonce() {
    httpc::Request req;
    req.method = "HEAD";
    req.url = dir_.new_nonce;
    // A HEAD request to newNonce serves only to get a Replay-Nonce header.
    VEK_TRY(httpc::Response r, client_.Do(req));
    nonce_ = std::string(r.headers.Get("Replay-Nonce"));
    if (nonce_.empty()) return Error("acme: no nonce from the CA");
    return Error();
  }

  httpc::Client client_;
  EVP_PKEY* account_;
  AcmeDirectory dir_;
  std::string kid_, nonce_;
};

}  // namespace

// ---- the manager ----

AcmeManager::AcmeManager(AcmeOptions options) : options_(std::move(options)) {
  // Lowercased once so that Select's comparison, the cache file names and PlainDomain all see the
  // same text.
  options_.domain = base::ToLowerASCII(options_.domain);
  // A configured CA file gets its own curl transport; otherwise the default transport is used.
  client_ = httpc::Client(options_.ca_file.empty() ? httpc::DefaultTransport()
                                                   : std::make_shared<httpc::CurlTransport>(options_.ca_file))
                .WithTimeout(std::chrono::seconds(30));
  // A cached certificate that has not expired is served at once; otherwise cert_ stays empty until
  // Select asks for one.
  Result<Cert> cached = LoadCached();
  if (cached.ok()) cert_ = std::move(*cached);
  // The thread starts last, after every member it reads has been set.
  thread_ = std::thread([this] { Run(); });
}

AcmeManager::~AcmeManager() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is set under mu_ so that Run cannot check it and then wait without seeing the
    // change.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Other names get an empty choice. A held certificate is returned; while the first issue runs, or
// once this call asks for one, a null certificate with the second field true is returned; during
// the pause after a failure the empty choice comes back and the thread is not woken.
httpd::TlsChoice AcmeManager::Select(std::string_view server_name) {
  if (base::ToLowerASCII(server_name) != options_.domain) return {};
  std::lock_guard<std::mutex> lock(mu_);
  if (cert_) return {cert_->tls, false};
  if (issuing_) return {nullptr, true};
  if (std::chrono::steady_clock::now() < retry_at_) return {};
  wanted_ = true;
  cv_.notify_all();
  return {nullptr, true};
}

std::string AcmeManager::KeyAuthorization(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tokens_.find(token);
  // An unknown token gives empty text.
  return it == tokens_.end() ? std::string() : it->second;
}

bool AcmeManager::NeedsRenewal(const Cert& c, sysclock::time_point now) const {
  auto left = c.not_after - now;
  // Due when fewer than 30 days remain or less than a third of the validity: a 90-day certificate
  // is due under 30 days left, a 120-day one under 40.
  return left < std::chrono::hours(24 * 30) || left < (c.not_after - c.not_before) / 3;
}

Result<AcmeManager::Cert> AcmeManager::LoadCached() {
  std::string base = options_.cache_dir + "/" + options_.domain;
  std::string chain = ReadFile(base + ".crt"), key = ReadFile(base + ".key");
  if (chain.empty() || key.empty()) return Error("acme: no cached certificate");
  VEK_TRY(auto tls, httpd::LoadTlsCertificate(chain, key));
  Cert c{tls, FromASN1(X509_get0_notBefore(tls->leaf)), FromASN1(X509_get0_notAfter(tls->leaf))};
  // An expired cached certificate is not served.
  if (sysclock::now() >= c.not_after) return Error("acme: the cached certificate has expired");
  return c;
}

void AcmeManager::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Issuing is due when Select asked for a certificate or the current one needs renewal, but
    // never before retry_at_.
    bool due = wanted_ && std::chrono::steady_clock::now() >= retry_at_;
    if (!due && cert_ && NeedsRenewal(*cert_, sysclock::now())) due = std::chrono::steady_clock::now() >= retry_at_;
    if (!due) {
      auto until = std::chrono::steady_clock::now() + kCheckEvery;
      // With nothing asked for and no certificate, the thread sleeps the full 12 hours; otherwise
      // it wakes no later than the end of the pause.
      if (retry_at_ > std::chrono::steady_clock::now() && (wanted_ || cert_)) until = std::min(until, retry_at_);
      cv_.wait_until(lock, until);
      continue;
    }
    // issuing_ is set only when there is no certificate yet; during a renewal Select keeps serving
    // the old one.
    issuing_ = !cert_;
    // The lock is released while Issue talks to the CA, because KeyAuthorization needs mu_ while
    // the CA validates challenges.
    lock.unlock();
    Error err = Issue();
    lock.lock();
    issuing_ = false;
    // The request is cleared whatever the outcome; after a failure Select sets it again once the
    // pause has ended.
    wanted_ = false;
    if (err) {
      pause_ = pause_.count() == 0 ? kFirstPause
                                   : std::min<std::chrono::seconds>(pause_ * 2, kLongestPause);
      retry_at_ = std::chrono::steady_clock::now() + pause_;
      if (options_.log) options_.log("acme: obtaining the certificate for " + options_.domain + " failed: " + err.Message());
    } else {
      pause_ = std::chrono::seconds(0);
      // A CA handing out certificates that already count as due must not
      // be asked again at once.
      retry_at_ = std::chrono::steady_clock::now() + kFirstPause;
    }
  }
}

Error AcmeManager::Renew() {
  Error err = Issue();
  return err;
}

Error AcmeManager::Issue() {
  // issue_mu_ keeps an issue started through Renew from overlapping one started by Run.
  std::lock_guard<std::mutex> issuing(issue_mu_);
  const std::string& domain = options_.domain;
  if (!PlainDomain(domain)) return Error("acme: " + base::Quote(domain) + " is not a host name a certificate can name");

  std::string account_path = options_.cache_dir + "/account.key";
  std::string account_pem = ReadFile(account_path);
  PKey account;
  // The first issue creates the account key and saves it before any request, so later runs reuse
  // the same account.
  if (account_pem.empty()) {
    VEK_TRY(account, NewP256());
    VEK_RETURN_IF_ERROR(WriteSecretFile(account_path, KeyPEM(account.get())));
  } else {
    VEK_TRY(account, ReadKeyPEM(account_pem));
  }

  Session s(client_, account.get());
  VEK_RETURN_IF_ERROR(s.Open(options_.directory_url));
  VEK_RETURN_IF_ERROR(s.Register());

  // The domain is quoted through the JSON serializer, not pasted in raw.
  std::string ident = R"({"identifiers":[{"type":"dns","value":)" + json::serialize(json::value(domain)) + "}]}";
  VEK_TRY(httpc::Response created, s.Post(s.dir().new_order, ident));
  // The CA must answer 201, and its Location names the order that is polled below.
  if (created.status != 201) return Session::Problem("new order", created);
  std::string order_url(created.headers.Get("Location"));
  if (order_url.empty()) return Error("acme: the order has no URL");
  VEK_TRY(AcmeOrder order, ReadAcmeOrder(created.body));

  // The thumbprint is the base64url SHA-256 of the canonical JWK; each key authorization is the
  // token, a dot and this thumbprint.
  std::string thumb = Base64URL(base::Sha256(JWK(account.get())));
  std::vector<std::string> tokens;
  // Removes from tokens_ every token this issue published, so that KeyAuthorization stops
  // answering them.
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& t : tokens) tokens_.erase(t);
  };
  for (const std::string& az_url : order.authorizations) {
    VEK_TRY(httpc::Response r, s.Post(az_url, std::nullopt));
    if (r.status != 200) return forget(), Session::Problem("authorization", r);
    VEK_TRY(AcmeAuthorization az, ReadAcmeAuthorization(r.body));
    // An authorization the account already holds needs no challenge.
    if (az.status == "valid") continue;
    const AcmeChallenge* http01 = nullptr;
    for (const AcmeChallenge& c : az.challenges) {
      // When several http-01 challenges are listed, the last one is used.
      if (c.type == "http-01") http01 = &c;
    }
    if (http01 == nullptr || http01->token.empty() || !HTTPURL(http01->url)) {
      return forget(), Error("acme: no http-01 challenge offered");
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Published before the challenge is accepted, since the CA may fetch the token as soon as it
      // gets that POST.
      tokens_[http01->token] = http01->token + "." + thumb;
    }
    tokens.push_back(http01->token);
    VEK_TRY(httpc::Response accepted, s.Post(http01->url, std::string("{}")));
    if (accepted.status != 200) return forget(), Session::Problem("challenge", accepted);
    bool valid = false;
    for (int i = 0; i < kMaxPolls && !valid; ++i) {
      // The first poll waits 200 ms and later ones one second each, so polling lasts at most about
      // a minute.
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 200 : 1000));
      VEK_TRY(httpc::Response pr, s.Post(az_url, std::nullopt));
      if (pr.status != 200) return forget(), Session::Problem("authorization", pr);
      VEK_TRY(AcmeAuthorization now, ReadAcmeAuthorization(pr.body));
      if (now.status == "valid") valid = true;
      if (now.status == "invalid" || now.status == "revoked" || now.status == "expired" ||
          now.status == "deactivated") {
        forget();
        // The answer is cut to 512 bytes for the message.
        return Error("acme: authorization " + now.status + ": " + pr.body.substr(0, 512));
      }
    }
    if (!valid) return forget(), Error("acme: the authorization did not become valid in time");
  }
  forget();

  // The certificate key is separate from the account key and is made fresh for each issue.
  VEK_TRY(PKey key, NewP256());
  VEK_TRY(std::string csr, CSR(key.get(), domain));
  VEK_TRY(httpc::Response fin, s.Post(order.finalize, R"({"csr":")" + Base64URL(csr) + R"("})"));
  if (fin.status != 200) return Session::Problem("finalize", fin);
  // Finalize may answer before the order is valid; the order is then polled at its URL once a
  // second.
  VEK_TRY(order, ReadAcmeOrder(fin.body));
  for (int i = 0; i < kMaxPolls && order.status != "valid"; ++i) {
    if (order.status == "invalid") return Error("acme: the order became invalid");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    VEK_TRY(httpc::Response pr, s.Post(order_url, std::nullopt));
    if (pr.status != 200) return Session::Problem("order", pr);
    VEK_TRY(order, ReadAcmeOrder(pr.body));
  }
  if (order.status != "valid" || order.certificate.empty()) return Error("acme: the order did not become valid in time");
  VEK_TRY(httpc::Response cr, s.Post(order.certificate, std::nullopt));
  if (cr.status != 200) return Session::Problem("certificate", cr);

  std::string key_pem = KeyPEM(key.get());
  // The chain is loaded with its key before anything is written, so an answer that fails to load
  // leaves the cached files as they were.
  VEK_TRY(auto tls, httpd::LoadTlsCertificate(cr.body, key_pem));
  std::string base = options_.cache_dir + "/" + domain;
  // The key is written before the chain; LoadCached reads both at the next start.
  VEK_RETURN_IF_ERROR(WriteSecretFile(base + ".key", key_pem));
  VEK_RETURN_IF_ERROR(WriteSecretFile(base + ".crt", cr.body));
  Cert c{tls, FromASN1(X509_get0_notBefore(tls->leaf)), FromASN1(X509_get0_notAfter(tls->leaf))};
  // cert_ changes under mu_ so that Select sees either the old certificate or the new one.
  std::lock_guard<std::mutex> lock(mu_);
  cert_ = std::move(c);
  return Error();
}

}  // namespace vekplane::standalone
