#include "config/public_host.h"

#include <optional>

namespace vekplane::config {

namespace {

// The parts of a URL whose escapes the reader checks. Only the host and the
// zone of an IPv6 literal restrict the characters themselves.
enum class Part { kPath, kFragment, kUserInfo, kHost, kZone };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int Unhex(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether an ASCII byte may not appear as itself in a host name.
bool NotHostChar(unsigned char c) {
  if (IsAlnum(c) || c >= 0x80) return c >= 0x80;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"':
      return false;
    default:
      return true;
  }
}

// Decodes the percent escapes of one part; nullopt when the part is invalid.
std::optional<std::string> Unescape(std::string_view s, Part part) {
  const bool hostlike = part == Part::kHost || part == Part::kZone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) return std::nullopt;
      const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      const bool pct25 = s.substr(i, 3) == "%25";
      // In a host, escapes may only stand for non-ASCII bytes (or for "%"
      // itself, which introduces an IPv6 zone); a zone may escape what a
      // host could hold plainly, and a space.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      if (part == Part::kZone && !pct25 && v != ' ' && NotHostChar(static_cast<unsigned char>(v))) {
        return std::nullopt;
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if (hostlike && c < 0x80 && NotHostChar(c)) return std::nullopt;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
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
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Part::kHost);
      auto b = Unescape(host.substr(zone, close - zone), Part::kZone);
      auto c = Unescape(host.substr(close), Part::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserInfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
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

// The host of an authority ("user:pass@host:port"); nullopt when invalid.
std::optional<std::string> ParseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserInfo(userinfo)) return std::nullopt;
  size_t colon = userinfo.find(':');
  if (!Unescape(userinfo.substr(0, colon), Part::kUserInfo)) return std::nullopt;
  if (colon != std::string_view::npos && !Unescape(userinfo.substr(colon + 1), Part::kUserInfo)) {
    return std::nullopt;
  }
  return host;
}

// The host part of a URL (with its port); "" when it has none; nullopt when
// the text does not parse.
std::optional<std::string> HostPort(std::string_view raw) {
  std::string_view fragment;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (!Unescape(fragment, Part::kFragment)) return std::nullopt;
  if (raw == "*") return std::string();

  // Scheme: letters, then letters, digits, "+", "-", "." up to a ":".
  std::string_view scheme, rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!scheme.empty()) return std::string();  // opaque ("mailto:x"): no host
    // A colon in the first segment would read as a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string host;
  if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parsed = ParseAuthority(authority);
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
  }
  if (!Unescape(rest, Part::kPath)) return std::nullopt;
  return host;
}

}  // namespace

std::string PublicHostOf(std::string_view raw_url) {
  auto hostport = HostPort(raw_url);
  if (!hostport) return "localhost";
  std::string_view host = *hostport;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return "localhost";
  return std::string(host);
}

}  // namespace vekplane::config
