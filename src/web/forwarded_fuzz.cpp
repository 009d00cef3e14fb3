// Fuzzes ClientIP and Root with TRUSTED_PROXIES and forwarding headers:
// never a crash, and the client address is always the peer or one of the
// X-Forwarded-For items.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "httpd/request.h"
#include "web/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vekplane;
  std::string in(reinterpret_cast<const char*>(data), size);
  // proxies NUL peer NUL x-forwarded-for NUL proto NUL host
  std::vector<std::string> p = base::Split(in, std::string_view("\0", 1));
  p.resize(5);
  static std::string last;
  if (p[0] != last) {
    last = p[0];
    config::Set(config::Load(
        [&](std::string_view k) { return k == "TRUSTED_PROXIES" ? p[0] : std::string(); }, "."));
  }
  httpd::Request r = httpd::NewRequest("GET", "/");
  r.RemoteAddr = p[1];
  for (const std::string& f : base::Split(p[2], "\n")) r.Header.Add("X-Forwarded-For", f);
  r.Header.Set("X-Forwarded-Proto", p[3]);
  r.Header.Set("X-Forwarded-Host", p[4]);
  std::string ip = web::ClientIP(r);
  if (ip != web::PeerAddress(r.RemoteAddr) && p[2].find(ip) == std::string::npos) abort();
  (void)web::Root(r);
  (void)web::ExpectsJSON(r);
  return 0;
}
