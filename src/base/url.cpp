#include "base/url.h"

#include <utility>

#include "base/crypto.h"
#include "base/text.h"

namespace vekplane::base {

namespace {

// The parts of a URL whose escapes are decoded. Only the host and the zone
// of an IPv6 literal restrict the characters themselves.
enum class Part { kPath, kFragment, kUserInfo, kHost, kZone };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte may not appear as itself in a host: Go lets a host hold
// the sub-delimiters, ":" and "[]" of host:port and IPv6, and "<>\"" which
// it could not escape either (a host may escape non-ASCII bytes only).
// Non-ASCII bytes count as such here; Unescape lets them stand plainly.
bool NotHostChar(unsigned char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"':
      return false;
    default:
      return true;
  }
}

// Whether a byte stays as itself when Go escapes a whole path.
bool PlainInPath(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (PlainInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += UpperHexDigit(c >> 4);
      out += UpperHexDigit(c);
    }
  }
  return out;
}

// Decodes the escapes of one part; none when the part is invalid.
std::optional<std::string> Unescape(std::string_view s, Part part) {
  if (part == Part::kHost || part == Part::kZone) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c != '%') {
        if (c < 0x80 && NotHostChar(c)) return std::nullopt;
        continue;
      }
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
      const bool percent = s.substr(i, 3) == "%25";  // introduces an IPv6 zone
      const auto v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      if (part == Part::kHost && v < 0x80 && !percent) return std::nullopt;
      // A zone may escape what it could hold plainly, and a space.
      if (part == Part::kZone && !percent && v != ' ' && NotHostChar(v)) return std::nullopt;
      i += 2;
    }
  }
  Result<std::string> out = base::Unescape(s, /*plus_space=*/false);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Part::kHost);
      auto id = Unescape(host.substr(zone, close - zone), Part::kZone);
      auto after = Unescape(host.substr(close), Part::kHost);
      if (!before || !id || !after) return std::nullopt;
      return *before + *id + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserInfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// "userinfo@host:port", the host read first as Go does.
bool ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  std::optional<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserInfo(userinfo)) return false;
    const size_t colon = userinfo.find(':');
    if (!Unescape(userinfo.substr(0, colon), Part::kUserInfo)) return false;
    if (colon != std::string_view::npos &&
        !Unescape(userinfo.substr(colon + 1), Part::kUserInfo)) {
      return false;
    }
    u.User = std::string(userinfo);
  }
  u.Host = std::move(*host);
  return true;
}

// Everything before the fragment.
bool ParseReference(std::string_view rest, URL& u) {
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  if (rest == "*") {
    u.Path = "*";
    return true;
  }
  if (rest.starts_with(':')) return false;  // missing scheme
  const std::string_view scheme = LeadingScheme(rest);
  if (!scheme.empty()) rest.remove_prefix(scheme.size() + 1);
  u.Scheme = base::ToLowerASCII(scheme);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {  // "mailto:x", "udp:239.0.0.1:1234"
      u.Opaque = std::string(rest);
      return true;
    }
    // A colon in the first segment would read as a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  }
  if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (!ParseAuthority(authority.substr(0, slash), u)) return false;
  }
  std::optional<std::string> path = Unescape(rest, Part::kPath);
  if (!path) return false;
  u.Path = std::move(*path);
  if (EscapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return true;
}

// Go's splitHostPort: the port only when it is all digits.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
  std::string_view port;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(Host).first); }

std::string URL::Port() const { return std::string(SplitHostPort(Host).second); }

std::optional<URL> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  URL u;
  if (!ParseReference(raw.substr(0, hash), u)) return std::nullopt;
  if (hash != std::string_view::npos) {
    std::optional<std::string> fragment = Unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment) return std::nullopt;
    u.Fragment = std::move(*fragment);
  }
  return u;
}

std::string_view LeadingScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    return c == ':' ? raw.substr(0, i) : std::string_view();
  }
  return {};
}

}  // namespace vekplane::base
