#include "session/manager.h"

#include <chrono>

#include "clock/clock.h"
#include "support/random.h"

namespace vekplane::session {

Session Manager::Start(const httpd::Request& r) const {
  Session s;
  if (!Cfg.Cookie.empty()) {
    std::vector<Cookie> cookies = ReadCookies(r.Header, Cfg.Cookie);
    if (!cookies.empty() && !cookies.front().Value.empty()) {
      if (std::optional<Map> data = Store->Read(cookies.front().Value)) {
        s.ID = cookies.front().Value;
        s.data = std::move(*data);
        s.loaded = true;
      }
    }
  }
  if (s.ID.empty()) s.ID = support::Random(kIDLength);
  if (s.data.find("_token") == s.data.end()) s.RegenerateToken();
  s.ageFlashData();
  return s;
}

Error Manager::Save(httpd::ResponseWriter& w, const httpd::Request& r, Session& s,
                    std::optional<int64_t> user_id) const {
  if (!s.destroyed.empty()) {
    if (Error err = Store->Destroy(s.destroyed)) {
      return Error::Prefix("session: deleting the previous session: ", err);
    }
    s.destroyed.clear();
  }
  std::string ip = PeerIP(r.RemoteAddr);
  std::string agent = r.Header.Get("User-Agent");
  if (s.loaded) {
    // A session another request destroyed meanwhile (a sign-out, a login's
    // new identifier) stays destroyed: this request's changes are lost, and
    // its cookie names a session nobody adopts.
    (void)Store->Update(s.ID, s.data, user_id, ip, agent);
  } else {
    (void)Store->Write(s.ID, s.data, user_id, ip, agent);
  }
  if (!Cfg.Cookie.empty()) SetCookie(w.Header(), SessionCookie(s.ID));
  return Error();
}

Cookie Manager::SessionCookie(std::string_view id) const {
  Cookie c;
  c.Name = Cfg.Cookie;
  c.Value = std::string(id);
  c.Path = Cfg.Path;
  c.Domain = Cfg.Domain;
  c.Expires = clock::Now().Add(std::chrono::minutes(Cfg.Lifetime));
  c.Secure = Cfg.Secure;
  c.HttpOnly = Cfg.HTTPOnly;
  c.SameSite = Cfg.SameSite == "none"     ? SameSite::kNone
               : Cfg.SameSite == "strict" ? SameSite::kStrict
                                          : SameSite::kLax;
  return c;
}

namespace {
// The zone of a link-local IPv6 address ("fe80::1%eth0") is dropped: it is
// no part of the peer's address, and with it the text can exceed the 45
// characters of the ip_address column, which PostgreSQL enforces.
std::string WithoutZone(std::string_view ip) {
  return std::string(ip.substr(0, ip.find('%')));
}
}  // namespace

std::string PeerIP(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end != std::string_view::npos) return WithoutZone(addr.substr(1, end - 1));
    return std::string(addr);
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || addr.find(':') != colon) return WithoutZone(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace vekplane::session
